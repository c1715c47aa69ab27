# The shared library the module tests load: <build>/bin/rcmodfix.dll, a DLL name as the
# machine's programs use them.
if(NOT TARGET rc_module_fixture)
  add_library(rc_module_fixture SHARED ${CMAKE_CURRENT_SOURCE_DIR}/helpers/module_fixture.cc)
  target_link_libraries(rc_module_fixture PRIVATE rc_win)
  set_target_properties(rc_module_fixture PROPERTIES OUTPUT_NAME rcmodfix PREFIX "" SUFFIX ".dll")
endif()
add_dependencies(${target} rc_module_fixture)
