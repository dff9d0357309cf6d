# What the build needs from the machine, looked for all at once before anything compiles.
# Included by the top-level CMakeLists.txt right after project(... LANGUAGES NONE): when
# something is missing or older than the build needs, configuring stops with one message
# that names every such piece (a version found too old, with the floor it misses) and the
# Debian/Ubuntu packages that bring the missing ones, instead of failing at the first one
# in CMake's words or at the first compile with a template error.
#
# The C++ compiler is looked for with check_language, so a machine without one reaches the
# message too; when there is one, C++ is enabled here, and the libraries are looked for as
# the build itself looks for them (find_package, pkg-config), each version as that find
# reports it. Without a compiler the libraries' configuration files cannot be told apart
# by architecture, so their headers (what each -dev package installs) stand for them, and
# the version is the one the headers declare. The build's own find_package calls stay as
# they are: once this passes, they find what was found here.
#
# The floors are the oldest versions the build compiles with; docs/pypi.md names the same
# ones (tests/test_build_needs.py holds the two equal).

set(_needs_missing "")  # one line per missing or too old piece
set(_needs_debian "")   # the Debian/Ubuntu packages that bring the missing ones
set(_needs_pip "")      # Python packages the build runs (a pip build brings them itself)
set(_needs_old OFF)     # whether a piece is there but too old

macro(_corvexa_need what debian)
  list(APPEND _needs_missing "${what}")
  if(NOT "${debian}" STREQUAL "")
    list(APPEND _needs_debian ${debian})
  endif()
endmacro()

# A piece that is there in a version older than the build needs: installing its package
# again would not bring a newer one, so it adds nothing to the apt-get line.
macro(_corvexa_too_old what)
  list(APPEND _needs_missing "${what}")
  set(_needs_old ON)
endmacro()

# The directory that holds the header <name> among the default include directories, or
# empty; sets <var>.
function(_corvexa_header_dir var name)
  find_path(_corvexa_header_dir ${name})
  if(_corvexa_header_dir)
    set(${var} "${_corvexa_header_dir}" PARENT_SCOPE)
  else()
    set(${var} "" PARENT_SCOPE)
  endif()
  unset(_corvexa_header_dir CACHE)
endfunction()

# The first group of <regex> in the first #define of <macro> in the first of the headers
# <file>... under <dir> that defines it, or empty; sets <var>.
function(_corvexa_define var dir macro regex)
  set(${var} "" PARENT_SCOPE)
  foreach(_file IN LISTS ARGN)
    if(EXISTS "${dir}/${_file}")
      file(STRINGS "${dir}/${_file}" _line REGEX "^[ \t]*#[ \t]*define[ \t]+${macro}[ \t]" LIMIT_COUNT 1)
      if(_line MATCHES "define[ \t]+${macro}[ \t]+${regex}")
        set(${var} "${CMAKE_MATCH_1}" PARENT_SCOPE)
        return()
      endif()
    endif()
  endforeach()
endfunction()

# The version that the headers of the library <name> under <dir> declare, each library in
# its own way, or empty; sets <var>.
function(_corvexa_header_version var name dir)
  set(_version "")
  if(name STREQUAL "fmt")
    # 90100 is 9.1.0; fmt 11 moved it from core.h to base.h.
    _corvexa_define(_n "${dir}" FMT_VERSION "([0-9]+)" fmt/base.h fmt/core.h)
    if(_n)
      math(EXPR _major "${_n} / 10000")
      math(EXPR _minor "${_n} / 100 % 100")
      math(EXPR _patch "${_n} % 100")
      set(_version "${_major}.${_minor}.${_patch}")
    endif()
  elseif(name MATCHES "^Asio")
    # 102201 is 1.22.1.
    _corvexa_define(_n "${dir}" ASIO_VERSION "([0-9]+)" asio/version.hpp)
    if(_n)
      math(EXPR _major "${_n} / 100000")
      math(EXPR _minor "${_n} / 100 % 1000")
      math(EXPR _patch "${_n} % 100")
      set(_version "${_major}.${_minor}.${_patch}")
    endif()
  elseif(name MATCHES "^OpenSSL")
    # "OpenSSL 3.0.19 27 Jan 2026", "OpenSSL 1.1.1w  11 Sep 2023"
    _corvexa_define(_version "${dir}" OPENSSL_VERSION_TEXT "\"OpenSSL ([0-9][^ \"]*)" openssl/opensslv.h)
  else()
    # zstd.h's ZSTD_VERSION_MAJOR, _MINOR and _RELEASE; nlohmann's, in json.hpp or (from
    # 3.11 on) a header of its own.
    if(name STREQUAL "zstd")
      set(_parts ZSTD_VERSION_MAJOR ZSTD_VERSION_MINOR ZSTD_VERSION_RELEASE)
      set(_files zstd.h)
    elseif(name STREQUAL "nlohmann_json")
      set(_parts NLOHMANN_JSON_VERSION_MAJOR NLOHMANN_JSON_VERSION_MINOR NLOHMANN_JSON_VERSION_PATCH)
      set(_files nlohmann/detail/abi_macros.hpp nlohmann/json.hpp)
    else()
      set(_parts "")
    endif()
    foreach(_part IN LISTS _parts)
      _corvexa_define(_n "${dir}" ${_part} "([0-9]+)" ${_files})
      if(_n STREQUAL "")
        set(_version "")
        break()
      endif()
      list(APPEND _version ${_n})
    endforeach()
    list(JOIN _version "." _version)
  endif()
  set(${var} "${_version}" PARENT_SCOPE)
endfunction()

if(CMAKE_VERSION VERSION_LESS 3.24)
  _corvexa_too_old("CMake 3.24 or newer (this is CMake ${CMAKE_VERSION}, pip fetches a newer one by itself)")
endif()

# A compiler looked for in an earlier configure and not found is looked for again.
if(DEFINED CMAKE_CXX_COMPILER AND NOT CMAKE_CXX_COMPILER)
  unset(CMAKE_CXX_COMPILER CACHE)
  unset(CMAKE_CXX_COMPILER)
endif()
include(CheckLanguage)
check_language(CXX)
set(_needs_compiler OFF)
if(CMAKE_CXX_COMPILER)
  enable_language(CXX)
  set(_needs_compiler ON)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 12)
    _corvexa_too_old("a C++23 compiler, g++ 12 or newer (found g++ ${CMAKE_CXX_COMPILER_VERSION}: ${CMAKE_CXX_COMPILER})")
  endif()
elseif(NOT "$ENV{CXX}" STREQUAL "")
  # CMake takes the compiler CXX names and looks for no other, so that is what failed.
  get_filename_component(_cxx "$ENV{CXX}" PROGRAM)
  if(_cxx STREQUAL "")
    set(_why "names no program here")
  else()
    set(_why "names ${_cxx}, which CMake could not use to compile C++")
  endif()
  find_program(_needs_gxx g++)
  if(_needs_gxx)
    set(_package "")
  else()
    set(_package g++)
  endif()
  unset(_needs_gxx CACHE)
  _corvexa_need("a C++23 compiler, g++ 12 or newer (CXX=\"$ENV{CXX}\" ${_why}: set CXX to a C++23 compiler, or unset it)"
                "${_package}")
else()
  _corvexa_need("a C++23 compiler, g++ 12 or newer (none found)" g++)
endif()

# SKBUILD_SABI_COMPONENT: the stable-ABI part, when pip builds the abi3 wheel.
find_package(Python 3.11 COMPONENTS Interpreter Development.Module ${SKBUILD_SABI_COMPONENT} QUIET)
if(NOT Python_Interpreter_FOUND)
  _corvexa_need("Python 3.11 or newer" python3)
else()
  if(NOT Python_Development.Module_FOUND OR (SKBUILD_SABI_COMPONENT AND NOT Python_${SKBUILD_SABI_COMPONENT}_FOUND))
    _corvexa_need("the development headers of Python ${Python_VERSION_MAJOR}.${Python_VERSION_MINOR} (Python.h: CMake's Python Development.Module)" python3-dev)
  endif()
  set(_needs_modules certifi)
  if(NOT DEFINED CORVEXA_BUILD_PYTHON OR CORVEXA_BUILD_PYTHON)
    list(PREPEND _needs_modules nanobind)
  endif()
  foreach(_module IN LISTS _needs_modules)
    execute_process(COMMAND ${Python_EXECUTABLE} -c "import ${_module}" RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
    if(NOT _rc EQUAL 0)
      list(APPEND _needs_pip ${_module})
    endif()
  endforeach()
  if(_needs_pip)
    list(JOIN _needs_pip " " _pip_names)
    _corvexa_need("the Python packages ${_pip_names} for ${Python_EXECUTABLE} (pip install ${_pip_names}, which a pip build does itself)" "")
  endif()
endif()

find_package(PkgConfig QUIET)
if(NOT PKG_CONFIG_FOUND)
  _corvexa_need("pkg-config" pkg-config)
endif()

# The libraries: <name> <Debian package> <header> <how the build finds it> <floor> (- for
# none). Below its floor each one fails to compile: fmt 8 at the format strings checked at
# compile time, Asio 1.18 for want of the cancellation slots and the experimental adapters
# util/asio_compat.hpp takes, nlohmann-json 3.7 for want of the binary type the login's
# reader declares, zstd before 1.4.0 where the decompression parameters were not yet
# stable API. Every nghttp2 met (1.40 on) compiles.
if(NOT DEFINED CORVEXA_STATIC_DEPS OR CORVEXA_STATIC_DEPS)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
endif()
foreach(_lib "fmt;libfmt-dev;fmt/format.h;package:fmt;9"
             "OpenSSL 3;libssl-dev;openssl/ssl.h;package:OpenSSL;3"
             "nlohmann_json;nlohmann-json3-dev;nlohmann/json.hpp;package:nlohmann_json;3.9"
             "Asio (standalone);libasio-dev;asio.hpp;header;1.22"
             "zstd;libzstd-dev;zstd.h;pkg-config:libzstd;1.4"
             "nghttp2;libnghttp2-dev;nghttp2/nghttp2.h;pkg-config:libnghttp2;-")
  list(GET _lib 0 _name)
  list(GET _lib 1 _debian)
  list(GET _lib 2 _header)
  list(GET _lib 3 _how)
  list(GET _lib 4 _floor)
  set(_version "")
  set(_where "")
  if(_needs_compiler AND _how MATCHES "^package:(.*)$")
    set(_pkg ${CMAKE_MATCH_1})
    string(TOUPPER ${_pkg} _upper)
    find_package(${_pkg} QUIET)
    set(_found ${${_pkg}_FOUND})
    # A package's configuration file (fmt_DIR), or FindOpenSSL's OPENSSL_VERSION and headers.
    if(${_pkg}_DIR)
      set(_version "${${_pkg}_VERSION}")
      set(_where "${${_pkg}_DIR}")
      set(_forget ${_pkg}_DIR)
    else()
      set(_version "${${_upper}_VERSION}")
      set(_where "${${_upper}_INCLUDE_DIR}")
      set(_forget ${_upper}_INCLUDE_DIR ${_upper}_SSL_LIBRARY ${_upper}_CRYPTO_LIBRARY)
    endif()
  elseif(PKG_CONFIG_FOUND AND _how MATCHES "^pkg-config:(.*)$")
    set(_module ${CMAKE_MATCH_1})
    pkg_check_modules(_needs_pc_${_module} QUIET ${_module})
    set(_found ${_needs_pc_${_module}_FOUND})
    if(_found)
      set(_version "${_needs_pc_${_module}_VERSION}")
      pkg_get_variable(_where ${_module} pcfiledir)
      set(_forget __pkg_config_checked__needs_pc_${_module})
    endif()
  else()
    _corvexa_header_dir(_where ${_header})
    set(_found "${_where}")
    if(_found AND NOT _floor STREQUAL "-")
      _corvexa_header_version(_version "${_name}" "${_where}")
    endif()
    set(_forget "")
  endif()
  string(REGEX MATCH "^[0-9]+(\\.[0-9]+)*" _number "${_version}")  # 1.1.1w is 1.1.1
  if(NOT _found)
    _corvexa_need("${_name} (its development files: ${_header})" ${_debian})
  elseif(NOT _floor STREQUAL "-" AND _number AND _number VERSION_LESS _floor)
    string(REGEX REPLACE " .*" "" _short "${_name}")
    _corvexa_too_old("${_name} (found ${_short} ${_version}, needs ${_floor} or newer) in ${_where}")
    # Looked for again next time, where a newer one may be found first.
    foreach(_var IN LISTS _forget)
      unset(${_var} CACHE)
    endforeach()
  endif()
endforeach()

if(_needs_missing)
  list(LENGTH _needs_missing _count)
  if(_needs_old)
    set(_state "missing or too old")
  else()
    set(_state "missing")
  endif()
  set(_text "corvexa cannot be built here: ${_count} of the things its build needs are ${_state}.\n")
  foreach(_line IN LISTS _needs_missing)
    string(APPEND _text "  - ${_line}\n")
  endforeach()
  if(_needs_debian)
    list(REMOVE_DUPLICATES _needs_debian)
    list(JOIN _needs_debian " " _apt)
    string(APPEND _text "On Debian or Ubuntu, install them with:\n    apt-get install ${_apt}\n")
  endif()
  if(_needs_old)
    string(APPEND _text "What is too old needs a newer version than the one found (Debian 12's and 13's packages are new enough); ")
  endif()
  string(APPEND _text "then build again (the package's page, docs/pypi.md, lists everything the build needs).")
  message(FATAL_ERROR "${_text}")
endif()
unset(_needs_missing)
unset(_needs_debian)
unset(_needs_pip)
unset(_needs_old)
