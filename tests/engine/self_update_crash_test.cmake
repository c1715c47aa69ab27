# The test runs the update helper against the library this build made.
add_dependencies(${target} rc_helper_update_crash rcomponent rtally)
