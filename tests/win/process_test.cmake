add_dependencies(${target} rc_helper_sleeper)
