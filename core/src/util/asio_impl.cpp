// Asio's own definitions, compiled once for the whole build (ASIO_SEPARATE_COMPILATION
// is set on every target that includes Asio, through corvexa_core).
#include <asio/impl/src.hpp>
#include <asio/ssl/impl/src.hpp>
