# The test runs the publisher and the reference server as the programs they are.
add_dependencies(${target} rpublish rserver)
