#pragma once
// Shared helpers for the tests of the async runtime and its primitives.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <atomic>

#include "corvexa/util/runtime.hpp"
#include "corvexa/util/semaphore.hpp"
#include "corvexa/util/task.hpp"

namespace corvexa::util::testing {

// Generous bound for anything that should happen "promptly": the tests stay fast because
// they wait for events, never for this long unless something is broken.
inline constexpr auto kPatience = std::chrono::seconds(10);

// Polls `pred` until it holds or kPatience passes.
inline bool eventually(const std::function<bool()>& pred) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Takes a permit of `held`, then waits for one of `gate`; sets `done` (if given) and returns 5
// once through. With a gate nobody opens, it holds `held` until cancelled.
inline Task<int> hold_until(Semaphore* held, Semaphore* gate, std::atomic<bool>* done = nullptr) {
    auto permit = co_await held->acquire();
    if (!permit) co_return fail(permit.error());
    auto pass = co_await gate->acquire();
    if (!pass) co_return fail(pass.error());
    if (done != nullptr) *done = true;
    co_return 5;
}

class RuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto rt = Runtime::create({.worker_threads = 2});
        ASSERT_TRUE(rt.has_value());
        rt_ = std::move(*rt);
    }

    template <class T>
    JoinHandle<T> start(Task<T> body) {
        return spawn(rt_->executor(), std::move(body));
    }

    // Runs a task to its end and returns its own Result.
    template <class T>
    Result<T> run(Task<T> body) {
        auto out = start(std::move(body)).wait();
        if (!out) {
            ADD_FAILURE() << "task ended abnormally: " << out.error().text;
            return fail(cancelled_error());
        }
        return std::move(*out);
    }

    std::shared_ptr<Runtime> rt_;
};

}  // namespace corvexa::util::testing
