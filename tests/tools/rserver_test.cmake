# The test runs rserver and rpublish as the programs they are, beside Debian's nginx.
add_dependencies(${target} rpublish rserver)
target_link_libraries(${target} PRIVATE CURL::libcurl)
target_link_libraries(${target} PRIVATE rc_entry)
