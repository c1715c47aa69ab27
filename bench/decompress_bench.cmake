# The container benchmark runs its peers on libdeflate and zlib directly.
target_link_libraries(${name} PRIVATE rc_formats ZLIB::ZLIB PkgConfig::DEFLATE)
