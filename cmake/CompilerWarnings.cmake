# Warning flags for every target we compile, and -Werror where warnings must not land.
#
#   corvexa_set_warnings(<target>)   adds the flags below to <target> (PRIVATE)
#
# -Werror is on when the CMake option CORVEXA_WERROR is ON, or when the environment
# variable CI is set to anything but an empty/false value at configure time (the CI job
# exports CI=true). A wheel build (scikit-build-core sets SKBUILD) ignores CI: someone
# installing the package from their own CI, with another compiler, must not fail on a
# new warning. Third-party headers come in as SYSTEM includes, so their warnings never
# count against us.

option(CORVEXA_WERROR "Treat compiler warnings as errors" OFF)

set(_corvexa_werror ${CORVEXA_WERROR})
if(DEFINED ENV{CI} AND NOT SKBUILD)
  string(TOLOWER "$ENV{CI}" _corvexa_ci)
  if(NOT _corvexa_ci MATCHES "^(|0|false|no|off)$")
    set(_corvexa_werror ON)
  endif()
endif()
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
