#pragma once
// The awaiting side shared by the lock and semaphore types: wait for admission, then hand
// out the guard that gives the resource back.
#include <asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "corvexa/error.hpp"
#include "corvexa/util/cancelled.hpp"
#include "corvexa/util/detail/wait_core.hpp"

namespace corvexa::util::detail {

template <class Guard>
asio::awaitable<Result<Guard>> enter(std::shared_ptr<WaitCore> core, std::uint32_t kind) {
    const std::error_code ec = co_await core->wait(kind);
    if (ec) co_return fail(cancelled_error());
    co_return Guard(std::move(core), kind);
}

template <class Guard>
std::optional<Guard> try_enter(const std::shared_ptr<WaitCore>& core, std::uint32_t kind) {
    if (!core->try_enter(kind)) return std::nullopt;
    return Guard(core, kind);
}

}  // namespace corvexa::util::detail
