// Asio's own definitions, compiled once for the whole build. The configuration comes from
// the build (core/CMakeLists.txt) for every target, so no unit can see another one.
#if !defined(ASIO_SEPARATE_COMPILATION) || !defined(ASIO_HAS_STD_ALIGNED_ALLOC)
#error "Asio is configured by the build: ASIO_SEPARATE_COMPILATION and ASIO_HAS_STD_ALIGNED_ALLOC"
#endif

#include <asio/impl/src.hpp>
#include <asio/ssl/impl/src.hpp>
