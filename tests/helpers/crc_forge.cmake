target_include_directories(rc_helper_crc_forge PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(rc_helper_crc_forge PRIVATE ZLIB::ZLIB)
