# The transfers run with allocations failing through the program's own operator new.
target_link_libraries(${target} PRIVATE rc_alloc_fault)
