#pragma once
// The rendezvous between a job on the blocking pool and the coroutine awaiting it. Not for
// direct use: see Runtime::spawn_blocking.
#include <cxxabi.h>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "corvexa/error.hpp"
#include "corvexa/util/blocking_pool.hpp"
#include "corvexa/util/cancelled.hpp"
#include "corvexa/util/detail/wait_core.hpp"

namespace corvexa::util::detail {

// A job returning Result<U> yields Result<U>; any other return type R yields Result<R>.
template <class R>
struct BlockingValue {
    using type = R;
};
template <class U>
struct BlockingValue<Result<U>> {
    using type = U;
};
template <class F>
using blocking_value_t = typename BlockingValue<std::invoke_result_t<F&>>::type;

Error blocking_job_lost();

template <class R>
class BlockingCall final : public WaitCore {
public:
    using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

    // Runs on a pool thread. The awaiting side is released however the job ends, and only
    // once `fn` is destroyed: what it captured is let go of before the awaiter goes on.
    template <class F>
    void run(std::optional<F>& fn) {
        struct Finish {
            BlockingCall* call;
            std::optional<F>& fn;
            ~Finish() {
                fn.reset();
                call->finish();
            }
        } finish{this, fn};
        try {
            if constexpr (std::is_void_v<R>) {
                (*fn)();
                value_.emplace();
            } else {
                value_.emplace((*fn)());
            }
        } catch (abi::__forced_unwind&) {
            throw;  // the thread is being ended; the awaiter sees a lost job
        } catch (...) {
            error_ = std::current_exception();
        }
    }

    void finish() noexcept {
        release([this] { done_ = true; });
    }

    // After the wait: the job's value, its exception rethrown, or an error if it never ran.
    Stored take() {
        if (error_) std::rethrow_exception(error_);
        return std::move(*value_);
    }
    bool lost() const noexcept { return !error_ && !value_; }

    void give_back(std::uint32_t) noexcept override {}

private:
    bool admit_locked(std::uint32_t) noexcept override { return done_; }

    bool done_ = false;
    std::optional<Stored> value_;
    std::exception_ptr error_;
};

// The pool's job: runs the function once; destroyed unrun, it still releases the awaiter
// (the function destroyed first, as after a run).
template <class R, class F>
struct BlockingJob {
    std::shared_ptr<BlockingCall<R>> call;
    std::optional<F> fn;

    BlockingJob(std::shared_ptr<BlockingCall<R>> c, F f) : call(std::move(c)), fn(std::move(f)) {}
    BlockingJob(BlockingJob&&) noexcept = default;
    BlockingJob& operator=(BlockingJob&&) = delete;
    ~BlockingJob() {
        if (!call) return;
        fn.reset();
        call->finish();
    }

    void operator()() {
        auto c = std::move(call);
        c->run(fn);
    }
};

template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<Result<blocking_value_t<F>>> await_blocking(std::shared_ptr<BlockingCall<R>> call, VoidResult submitted) {
    if (!submitted) co_return fail(std::move(submitted.error()));
    const std::error_code ec = co_await call->wait(0);
    if (ec) co_return fail(cancelled_error());
    if (call->lost()) co_return fail(blocking_job_lost());
    if constexpr (std::is_void_v<R>) {
        call->take();
        co_return Result<void>{};
    } else {
        co_return call->take();
    }
}

// Submits at once; the returned awaitable waits for the job.
template <class F>
asio::awaitable<Result<blocking_value_t<F>>> run_blocking(BlockingPool& pool, F fn) {
    using R = std::invoke_result_t<F&>;
    auto call = std::make_shared<BlockingCall<R>>();
    auto submitted = pool.submit(BlockingJob<R, F>(call, std::move(fn)));
    return await_blocking<F>(std::move(call), std::move(submitted));
}

}  // namespace corvexa::util::detail
