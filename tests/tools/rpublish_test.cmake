# The test runs the publisher as the program it is and checks it against zlib's own functions
# and, for signed releases, the client's signature check.
add_dependencies(${target} rpublish)
target_link_libraries(${target} PRIVATE ZLIB::ZLIB rc_formats)
