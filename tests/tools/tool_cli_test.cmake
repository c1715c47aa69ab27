# The test runs the tools as the programs they are and reads the stand-in library's version.
add_dependencies(${target} rhost winprefix rpublish rserver rtally rcomponent)
target_compile_definitions(${target} PRIVATE RC_PROJECT_VERSION="${PROJECT_VERSION}")
