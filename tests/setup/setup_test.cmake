# The end-to-end tests run a product host inside the test machine that loads the built library;
# build the host, the library, the statistics stand-in and the sleeper first.
add_executable(rc_helper_setup_host ${CMAKE_CURRENT_LIST_DIR}/setup_host.cpp)
target_include_directories(rc_helper_setup_host PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(rc_helper_setup_host PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(${target} rcomponent rtally rc_helper_sleeper rc_helper_setup_host)
