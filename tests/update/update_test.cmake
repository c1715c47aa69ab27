add_dependencies(${target} rc_helper_kernel_objects)
