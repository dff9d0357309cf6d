#include "corvexa/util/sleep.hpp"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "corvexa/util/use_op.hpp"

namespace corvexa::util {

std::chrono::steady_clock::time_point expiry_after(Duration d) noexcept {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    const auto offset = std::chrono::duration_cast<Clock::duration>(d.to_chrono());
    if (offset > Clock::time_point::max() - now) return Clock::time_point::max();
    return now + offset;
}

Task<void> sleep_for(Duration d) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, expiry_after(d));
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(util::use_op, ec));
    if (ec) co_return fail(cancelled_error());
    co_return Result<void>{};
}

}  // namespace corvexa::util
