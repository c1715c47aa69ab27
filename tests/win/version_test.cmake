# The version test reads the version note of winprefix, which carries the project's version.
add_dependencies(${target} winprefix)
target_compile_definitions(${target} PRIVATE RC_PROJECT_VERSION="${PROJECT_VERSION}")
