# The helper runs the update engine itself, standing for the installed library.
target_link_libraries(rc_helper_${name} PRIVATE rc_engine)
