# The test runs the publisher and the reference server as the programs they are, and reads
# what they serve with the client's own pieces.
add_dependencies(${target} rpublish rserver)
target_link_libraries(${target} PRIVATE rc_update CURL::libcurl)
