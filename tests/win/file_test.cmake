# The shared library that the in-use test loads and frees: <build>/bin/rcplain.dll.
if(NOT TARGET rc_unloadable_library)
  add_library(rc_unloadable_library SHARED ${CMAKE_CURRENT_SOURCE_DIR}/win/unloadable_library.cpp)
  set_target_properties(rc_unloadable_library PROPERTIES OUTPUT_NAME rcplain PREFIX "" SUFFIX
      ".dll")
endif()
add_dependencies(${target} rc_unloadable_library)
