# The INI benchmark runs its peer on inih (Debian's libinih).
pkg_check_modules(INIH REQUIRED IMPORTED_TARGET inih)
target_link_libraries(${name} PRIVATE rc_formats PkgConfig::INIH)
