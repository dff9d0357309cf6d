# corvexa_unity_groups(<target> <size> <name> <source>...)
#
# Compiles the given sources of <target> <size> to a unit, in sorted order. The generated
# per-row-type sources instantiate the same templates for different row types, and most
# of a unit's work (the templates' shared parts, the headers) is the same for all of them:
# three or four together cost little more than one. The target's other sources are still
# compiled one by one.
function(corvexa_unity_groups target size name)
  set(sources ${ARGN})
  list(SORT sources)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  set(index 0)
  foreach(source IN LISTS sources)
    math(EXPR group "${index} / ${size}")
    set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP "${name}_${group}")
    math(EXPR index "${index} + 1")
  endforeach()
endfunction()
