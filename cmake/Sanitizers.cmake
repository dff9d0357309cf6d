# Sanitizer builds.
#
#   cmake -DCMAKE_BUILD_TYPE=Sanitize -DCORVEXA_SANITIZE=address,undefined ...
#
# CORVEXA_SANITIZE lists the -fsanitize= groups; the flags go on every target of the
# project (the core, the tests, the Python module and nanobind's own library, the
# benchmarks), so no inline function is compiled one way in one object and another way
# in the next. Any undefined-behaviour report aborts the program: a test can't pass over it.
# The Sanitize build type is -O1 -g1 with assertions on: fast enough for the test suites,
# with stack traces that name functions, files and lines. -g1 leaves out what a debugger
# needs (types, locals), a quarter of the build's compile time.

set(CORVEXA_SANITIZE "" CACHE STRING "Sanitizers to build with, as for -fsanitize= (empty: none)")
set(CMAKE_CXX_FLAGS_SANITIZE "-O1 -g1" CACHE STRING "Flags of the Sanitize build type")
set(CMAKE_EXE_LINKER_FLAGS_SANITIZE "" CACHE STRING "")
set(CMAKE_SHARED_LINKER_FLAGS_SANITIZE "" CACHE STRING "")
set(CMAKE_MODULE_LINKER_FLAGS_SANITIZE "" CACHE STRING "")

if(CORVEXA_SANITIZE)
  message(STATUS "corvexa: sanitizers ${CORVEXA_SANITIZE}")
  add_compile_options(-fsanitize=${CORVEXA_SANITIZE} -fno-omit-frame-pointer)
  if(CORVEXA_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
  add_link_options(-fsanitize=${CORVEXA_SANITIZE})
endif()
