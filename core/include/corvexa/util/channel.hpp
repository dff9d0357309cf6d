#pragma once
// Bounded multi-producer channels between tasks, safe from any thread.
//
//   Channel<Item> ch(executor, capacity);
//   co_await ch.async_send(std::error_code{}, item, util::use_op);  // waits while full
//   auto item = co_await ch.async_receive(util::use_op);          // waits while empty
//
// Both waits honour per-operation cancellation. close() makes every later send and receive
// fail with asio::experimental::error::channel_closed at once and drops what is still
// buffered, so a producer that must have all its items read ends the stream in-band (for
// example by sending an error code such as asio::error::eof) instead of closing. A capacity
// of 0 makes every send wait for its receiver.
#include <asio/experimental/concurrent_channel.hpp>

#include <system_error>

namespace corvexa::util {

template <class T>
using Channel = asio::experimental::concurrent_channel<void(std::error_code, T)>;

}  // namespace corvexa::util
