add_dependencies(${target} rc_helper_versioned_file)
