# The 32-bit Windows target's dependencies, under the names the Linux build finds them by, so
# the subsystems link the same targets on both: zlib from the mingw-w64 package, libdeflate and
# libcurl built static from Debian's source packages by scripts/build-windows. Everything is
# linked statically; the library then imports only Windows' own DLLs.
set(RC_WIN_CURL_PREFIX "" CACHE PATH "libcurl built static for the target (scripts/build-windows)")
set(RC_WIN_DEFLATE_PREFIX "" CACHE PATH
    "libdeflate built static for the target (scripts/build-windows)")
foreach(dep CURL DEFLATE)
  if(NOT EXISTS "${RC_WIN_${dep}_PREFIX}/lib")
    message(FATAL_ERROR "RC_WIN_${dep}_PREFIX: no static build there; run scripts/build-windows")
  endif()
endforeach()

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

find_library(RC_WIN_ZLIB_STATIC NAMES libz.a REQUIRED)
find_path(RC_WIN_ZLIB_INCLUDE zlib.h REQUIRED)
add_library(ZLIB::ZLIB STATIC IMPORTED)
set_target_properties(ZLIB::ZLIB PROPERTIES IMPORTED_LOCATION ${RC_WIN_ZLIB_STATIC}
  INTERFACE_INCLUDE_DIRECTORIES ${RC_WIN_ZLIB_INCLUDE})

add_library(PkgConfig::DEFLATE STATIC IMPORTED)
set_target_properties(PkgConfig::DEFLATE PROPERTIES
  IMPORTED_LOCATION ${RC_WIN_DEFLATE_PREFIX}/lib/libdeflate.a
  INTERFACE_INCLUDE_DIRECTORIES ${RC_WIN_DEFLATE_PREFIX}/include)

add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION ${RC_WIN_CURL_PREFIX}/lib/libcurl.a
  INTERFACE_INCLUDE_DIRECTORIES ${RC_WIN_CURL_PREFIX}/include
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "ZLIB::ZLIB;ws2_32;crypt32;secur32;bcrypt;advapi32")
link_libraries(uuid)

# MD5 comes from Windows' CNG, CRC-32 from zlib (isa-l is not built for the target).
rc_backend(rc_md5 md5_cng.cpp bcrypt)
rc_backend(rc_crc32 crc32_zlib.cpp ZLIB::ZLIB)

# Nothing of the compiler's runtime is left to a DLL of its own.
add_link_options(-static -static-libgcc -static-libstdc++)
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
enable_language(RC)

# The host of the update benchmark under Wine (bench/update_bench --wine): a Windows program on
# the public header and the SDK alone, which loads the library by path, and the update's peers
# on the same static libcurl and zlib.
if(RC_BUILD_BENCH)
  add_executable(update_bench_host ${PROJECT_SOURCE_DIR}/bench/update_bench_host.cpp)
  target_include_directories(update_bench_host PRIVATE ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(update_bench_host PRIVATE psapi CURL::libcurl ZLIB::ZLIB)
  target_link_options(update_bench_host PRIVATE -municode)
  add_dependencies(update_bench_host rcomponent)
endif()
