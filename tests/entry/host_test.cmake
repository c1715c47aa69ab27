# The host loads the built library by path and runs the helper host; build them first. The
# program carries the project's version like a host of the product.
add_dependencies(${target} rcomponent rtally rc_helper_dll_host)
rc_stamp_version(${target})
target_compile_definitions(${target} PRIVATE RC_PROJECT_VERSION="${PROJECT_VERSION}")
target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
