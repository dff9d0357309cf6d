#pragma once
// The completion-token adapters `as_tuple` and `deferred` under one name whatever Asio the
// build finds. Asio 1.22 has them only in asio::experimental; from 1.24 on they are in
// asio itself, and the experimental names are kept only as deprecated aliases, which
// ASIO_NO_DEPRECATED (set for every unit of the core) removes.
#include <asio/version.hpp>

#if ASIO_VERSION >= 102400
#include <asio/as_tuple.hpp>
#include <asio/deferred.hpp>
#else
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#endif

namespace corvexa::util::asio_compat {

#if ASIO_VERSION >= 102400
using asio::as_tuple;
using asio::deferred;
#else
using asio::experimental::as_tuple;
using asio::experimental::deferred;
#endif

}  // namespace corvexa::util::asio_compat
