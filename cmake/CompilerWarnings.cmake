# Warning flags for every target we compile, and -Werror where warnings must not land.
#
#   corvexa_set_warnings(<target>)   adds the flags below to <target> (PRIVATE)
#
# -Werror is on when the cached option CORVEXA_WERROR is ON. The first configure of a build
# tree decides its value: ON when the environment variable CI is set to anything but an
# empty/false value (the CI job exports CI=true), OFF otherwise. Later configures keep it,
# whatever CI says then, so that re-running CMake (a table edit does) never flips the
# flags and rebuilds every unit; -DCORVEXA_WERROR=ON/OFF changes it. A wheel build
# (scikit-build-core sets SKBUILD) ignores CI: someone installing the package from their
# own CI, with another compiler, must not fail on a new warning. Third-party headers come
# in as SYSTEM includes, so their warnings never count against us.

set(_corvexa_werror_first OFF)
if(DEFINED ENV{CI} AND NOT SKBUILD)
  string(TOLOWER "$ENV{CI}" _corvexa_ci)
  if(NOT _corvexa_ci MATCHES "^(|0|false|no|off)$")
    set(_corvexa_werror_first ON)
  endif()
endif()
option(CORVEXA_WERROR "Treat compiler warnings as errors (first configure: ON under CI)" ${_corvexa_werror_first})

set(_corvexa_werror ${CORVEXA_WERROR})
# The fuzz build compiles with clang, whose warnings differ from the g++ build's; the g++
# build is where warnings are held to zero.
if(CORVEXA_BUILD_FUZZ)
  set(_corvexa_werror OFF)
endif()
set(CORVEXA_WERROR_EFFECTIVE ${_corvexa_werror} CACHE INTERNAL "")
if(CORVEXA_WERROR_EFFECTIVE)
  message(STATUS "corvexa: warnings are errors")
endif()

# Left out on purpose: -Wnull-dereference (false alarms from Asio's inlined scheduler at
# -O2), -Wuseless-cast (flags size_t/uint64_t casts that are only useless on LP64),
# -Wshadow (mostly lambda parameters named like the local they are handed), -Wconversion
# (churn across the decoding code, whose narrowing follows range checks).
set(CORVEXA_WARNING_FLAGS
  -Wall
  -Wextra
  -Wpedantic
  -Wnon-virtual-dtor
  -Woverloaded-virtual
  -Wcast-align
  -Wformat=2
  -Wimplicit-fallthrough
  -Wmisleading-indentation
  $<$<CXX_COMPILER_ID:GNU>:-Wduplicated-cond>
  $<$<CXX_COMPILER_ID:GNU>:-Wlogical-op>
  -Wdouble-promotion
  # The generated column tables take offsetof of tick record members; g++ only supports
  # it there as an extension for types that are not standard-layout.
  -Wno-invalid-offsetof
)

function(corvexa_set_warnings target)
  target_compile_options(${target} PRIVATE ${CORVEXA_WARNING_FLAGS})
  if(CORVEXA_WERROR_EFFECTIVE)
    # g++ 12 at -O2/-O3 reports these two from inlined std::variant and std::string code
    # that is correct (flow analysis through the inliner); they stay visible as warnings.
    target_compile_options(${target} PRIVATE -Werror -Wno-error=maybe-uninitialized -Wno-error=restrict)
  endif()
endfunction()
