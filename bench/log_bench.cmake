# The log benchmark runs its peer on spdlog (Debian's libspdlog, synchronous file logger).
find_package(spdlog REQUIRED)
target_link_libraries(${name} PRIVATE rc_log spdlog::spdlog)
