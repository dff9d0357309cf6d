# What the build needs from the machine, looked for all at once before anything compiles.
# Included by the top-level CMakeLists.txt right after project(... LANGUAGES NONE): when
# something is missing, configuring stops with one message that names every missing piece
# and the Debian/Ubuntu packages that bring them, instead of failing at the first one in
# CMake's words (or at the first compile, for a header-only library).
#
# The C++ compiler is looked for with check_language, so a machine without one reaches the
# message too; when there is one, C++ is enabled here, and the libraries are looked for as
# the build itself looks for them (find_package, pkg-config). Without a compiler the
# libraries' configuration files cannot be told apart by architecture, so their headers
# (what each -dev package installs) stand for them. The build's own find_package calls
# stay as they are: once this passes, they find what was found here.

set(_needs_missing "")  # one line per missing piece
set(_needs_debian "")   # the Debian/Ubuntu packages that bring them
set(_needs_pip "")      # Python packages the build runs (a pip build brings them itself)

macro(_corvexa_need what debian)
  list(APPEND _needs_missing "${what}")
  if(NOT "${debian}" STREQUAL "")
    list(APPEND _needs_debian ${debian})
  endif()
endmacro()

# Whether the header <name> is in the default include directories; sets <var>.
function(_corvexa_has_header var name)
  find_path(_corvexa_header_dir ${name})
  if(_corvexa_header_dir)
    set(${var} TRUE PARENT_SCOPE)
  else()
    set(${var} FALSE PARENT_SCOPE)
  endif()
  unset(_corvexa_header_dir CACHE)
endfunction()

if(CMAKE_VERSION VERSION_LESS 3.24)
  _corvexa_need("CMake 3.24 or newer (this is CMake ${CMAKE_VERSION}, pip fetches a newer one by itself)" cmake)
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
    _corvexa_need("a C++23 compiler, g++ 12 or newer (found g++ ${CMAKE_CXX_COMPILER_VERSION}: ${CMAKE_CXX_COMPILER})" g++)
  endif()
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

# The libraries: <name> <Debian package> <header> <how the build finds it>.
if(NOT DEFINED CORVEXA_STATIC_DEPS OR CORVEXA_STATIC_DEPS)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
endif()
foreach(_lib "fmt;libfmt-dev;fmt/format.h;package:fmt"
             "OpenSSL 3;libssl-dev;openssl/ssl.h;package:OpenSSL 3"
             "nlohmann_json;nlohmann-json3-dev;nlohmann/json.hpp;package:nlohmann_json"
             "Asio (standalone);libasio-dev;asio.hpp;header"
             "zstd;libzstd-dev;zstd.h;pkg-config:libzstd"
             "nghttp2;libnghttp2-dev;nghttp2/nghttp2.h;pkg-config:libnghttp2")
  list(GET _lib 0 _name)
  list(GET _lib 1 _debian)
  list(GET _lib 2 _header)
  list(GET _lib 3 _how)
  if(_needs_compiler AND _how MATCHES "^package:(.*)$")
    string(REPLACE " " ";" _args "${CMAKE_MATCH_1}")
    find_package(${_args} QUIET)
    list(GET _args 0 _pkg)
    set(_found ${${_pkg}_FOUND})
  elseif(PKG_CONFIG_FOUND AND _how MATCHES "^pkg-config:(.*)$")
    pkg_check_modules(_needs_pc_${_header} QUIET ${CMAKE_MATCH_1})
    set(_found ${_needs_pc_${_header}_FOUND})
  else()
    _corvexa_has_header(_found ${_header})
  endif()
  if(NOT _found)
    _corvexa_need("${_name} (its development files: ${_header})" ${_debian})
  endif()
endforeach()

if(_needs_missing)
  list(LENGTH _needs_missing _count)
  set(_text "corvexa cannot be built here: ${_count} of the things its build needs are missing.\n")
  foreach(_line IN LISTS _needs_missing)
    string(APPEND _text "  - ${_line}\n")
  endforeach()
  if(_needs_debian)
    list(REMOVE_DUPLICATES _needs_debian)
    list(JOIN _needs_debian " " _apt)
    string(APPEND _text "On Debian or Ubuntu, install them with:\n    apt-get install ${_apt}\n")
  endif()
  string(APPEND _text "then build again (the package's page, docs/pypi.md, lists everything the build needs).")
  message(FATAL_ERROR "${_text}")
endif()
unset(_needs_missing)
unset(_needs_debian)
unset(_needs_pip)
