#pragma once
// Vocabulary of the library's asynchronous code. A task is a coroutine of type Task<T>
// (asio::awaitable<Result<T>>) running on the process-wide runtime. Start tasks with
// util::spawn, which gives each its own strand: the wait primitives and with_timeout rely on
// a coroutine and the delivery of its cancellation being serialised.
//
// Cancellation: a task is cancelled by terminal cancellation of its coroutine (see
// JoinHandle::abort and with_timeout). A wait in progress then returns cancelled_error();
// after that, Asio makes every further co_await in the coroutine throw operation_aborted,
// which unwinds it. Hold resources in RAII guards so both paths release them.
//
// Compiler defect (g++ 12.2): in a full-expression that contains co_await, a temporary with
// a non-trivial destructor created before the suspension (a by-value argument such as
// f(Item{...}) or a lambda capturing a shared_ptr, an operand beside the co_await) is
// destroyed twice. Name such values first and co_await on named or moved locals:
//     auto body = make_body(std::move(item));          // not co_await run(make_body(Item{...}))
//     auto r = co_await with_timeout(d, std::move(body));
// The result of a co_await may be used freely.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>

#include "corvexa/error.hpp"
#include "corvexa/util/cancelled.hpp"
#include "corvexa/util/duration.hpp"

namespace corvexa::util {

using Executor = asio::any_io_executor;

template <class T>
using Task = asio::awaitable<Result<T>>;

// now + d on the steady clock, saturating at the clock's maximum: a huge or "no deadline"
// duration becomes a timer that never fires rather than one that wrapped into the past.
std::chrono::steady_clock::time_point expiry_after(Duration d) noexcept;

}  // namespace corvexa::util
