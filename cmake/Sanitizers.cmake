# Sanitizer builds.
#
#   cmake -DCMAKE_BUILD_TYPE=Sanitize -DCORVEXA_SANITIZE=address,undefined ...
#
# CORVEXA_SANITIZE lists the -fsanitize= groups; the flags go on every target of the
# project (the core, the tests, the Python module and nanobind's own library, the
# benchmarks), so no inline function is compiled one way in one object and another way
# in the next. Any undefined-behaviour report aborts the program: a test can't pass over it.
# The Sanitize build type is -O0 -g1 with assertions on. Optimising costs far more than it
# gives here: at -O1 the instrumented row decoders take minutes each to compile, and the
# test suites run fast enough unoptimised. -g1 (line tables only, about 2 % of the compile
# time) gives stack traces that name files and lines.
# The decoders' forced inlining (util/inlining.hpp) is off in it too: unoptimised, the
# flattened row decoders took twice as long to compile, for the same checks.
#
# Of the undefined-behaviour checks, null and alignment are left out. At -O0 they add a
# check to every member access and dereference, about a quarter of the build's compile
# time and over a third of its object code. AddressSanitizer already reports any access
# through a null pointer, and the code reads wire data through byte copies, never through
# a cast pointer.

set(CORVEXA_SANITIZE "" CACHE STRING "Sanitizers to build with, as for -fsanitize= (empty: none)")
# project() has already made this entry, empty, for a build type it does not know.
if(CMAKE_CXX_FLAGS_SANITIZE STREQUAL "")
  set(CMAKE_CXX_FLAGS_SANITIZE "-O0 -g1" CACHE STRING "Flags of the Sanitize build type" FORCE)
endif()
set(CMAKE_EXE_LINKER_FLAGS_SANITIZE "" CACHE STRING "")
set(CMAKE_SHARED_LINKER_FLAGS_SANITIZE "" CACHE STRING "")
set(CMAKE_MODULE_LINKER_FLAGS_SANITIZE "" CACHE STRING "")
add_compile_definitions($<$<CONFIG:Sanitize>:CORVEXA_NO_FORCED_INLINE>)

if(CORVEXA_SANITIZE)
  message(STATUS "corvexa: sanitizers ${CORVEXA_SANITIZE}")
  add_compile_options(-fsanitize=${CORVEXA_SANITIZE} -fno-omit-frame-pointer)
  if(CORVEXA_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined -fno-sanitize=null,alignment)
  endif()
  add_link_options(-fsanitize=${CORVEXA_SANITIZE})
endif()
