# The test publishes with rpublish, serves with Debian's nginx and loads the built library.
add_dependencies(${target} rpublish rcomponent rtally)
target_link_libraries(${target} PRIVATE CURL::libcurl ${CMAKE_DL_LIBS})
target_link_libraries(${target} PRIVATE rc_entry)
