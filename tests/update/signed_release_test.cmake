# The test runs the host program against the library, the publisher and the reference server.
add_dependencies(${target} rhost rcomponent rtally rpublish rserver)
