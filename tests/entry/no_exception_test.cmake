# The operations run with allocations failing through the program's own operator new, over the
# linked libraries and over the built library loaded by path.
target_link_libraries(${target} PRIVATE rc_alloc_fault ${CMAKE_DL_LIBS})
add_dependencies(${target} rcomponent rtally)
