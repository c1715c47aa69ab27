# The load benchmark runs rpublish and rserver as programs and nginx through the tests' helper;
# its clients are libcurl easy handles.
target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/nginx_server.cpp)
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(${name} PRIVATE CURL::libcurl ZLIB::ZLIB Threads::Threads)
add_dependencies(${name} rpublish rserver)
