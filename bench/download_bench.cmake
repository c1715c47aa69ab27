# The download benchmark drives the transfer layer directly and runs its peer on libcurl and zlib
# (or libdeflate).
target_link_libraries(${name} PRIVATE rc_net CURL::libcurl ZLIB::ZLIB PkgConfig::DEFLATE)
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
