# The helper runs the update engine itself, standing for the installed library.
target_link_libraries(rc_helper_${name} PRIVATE rc_engine)
# It watches the file operations through the tests' fault scope.
target_include_directories(rc_helper_${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
