# The CRC benchmark runs its peers on zlib, libdeflate and isa-l directly.
target_link_libraries(${name} PRIVATE rc_formats ZLIB::ZLIB PkgConfig::DEFLATE isal)
