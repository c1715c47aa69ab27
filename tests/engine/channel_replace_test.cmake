add_dependencies(${target} rc_helper_file_holder)
