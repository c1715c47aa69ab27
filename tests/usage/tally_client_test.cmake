add_dependencies(${target} rtally)
