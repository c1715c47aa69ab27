# The test publishes with rpublish and serves with rserver.
add_dependencies(${target} rpublish rserver)
