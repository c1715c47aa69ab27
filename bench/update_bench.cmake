# The update benchmark publishes with rpublish, loads the built rcomponent.dll by path as a host
# does, and runs its peers on libcurl and zlib.
add_dependencies(${name} rcomponent rpublish)
target_link_libraries(${name} PRIVATE rc_win CURL::libcurl ZLIB::ZLIB)
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests
    ${PROJECT_SOURCE_DIR}/include)
target_compile_definitions(${name} PRIVATE RC_BENCH_RPUBLISH="$<TARGET_FILE:rpublish>"
                                           RC_BENCH_LIBRARY="$<TARGET_FILE:rcomponent>")
