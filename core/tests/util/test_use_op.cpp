// The core's completion token: an operation whose start throws (for want of memory, say)
// throws at the co_await, and the coroutine goes on; an operation that took the handler
// still completes it.
#include <atomic>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

#include <asio/associated_executor.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>

#include "async_test_support.hpp"
#include "corvexa/util/asio_compat.hpp"
#include "corvexa/util/use_op.hpp"

namespace corvexa::util {
namespace {

// What the probe operation's start does with its handler.
enum class Start {
    Posts,               // completes it later, from the executor, with 7
    ThrowsUntouched,     // throws std::bad_alloc without passing it on
    ThrowsAfterDropping, // takes it, then throws, dropping it on the way out
    ThrowsWhileHeld,     // hands it to `held`, then throws: `held` completes it later
    CompletesThenThrows, // calls it with 7, then throws
    ThrowsOther,         // throws std::runtime_error before taking it
};

using Held = std::optional<detail::OpHandler<std::error_code, int>>;

template <class Token>
auto async_probe(Start how, Held* held, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, int)>(
        [how, held](auto handler) {
            switch (how) {
            case Start::Posts: {
                auto ex = asio::get_associated_executor(handler);
                asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(std::error_code{}, 7); });
                return;
            }
            case Start::ThrowsUntouched: throw std::bad_alloc();
            case Start::ThrowsAfterDropping: {
                auto taken = std::move(handler);
                throw std::bad_alloc();
            }
            case Start::ThrowsWhileHeld:
                if constexpr (std::is_same_v<std::decay_t<decltype(handler)>, Held::value_type>)
                    held->emplace(std::move(handler));
                throw std::bad_alloc();
            case Start::CompletesThenThrows: std::move(handler)(std::error_code{}, 7); throw std::bad_alloc();
            case Start::ThrowsOther: throw std::runtime_error("the start's own fault");
            }
        },
        token);
}

// How the awaiting coroutine came out of the co_await, then that it went on.
Task<std::string> await_probe(Start how, Held* held, bool tuple) {
    std::string out;
    try {
        if (tuple) {
            auto [ec, v] = co_await async_probe(how, held, asio_compat::as_tuple(use_op));
            out = ec ? "error" : "value " + std::to_string(v);
        } else {
            std::error_code ec;
            const int v = co_await async_probe(how, held, asio::redirect_error(use_op, ec));
            out = ec ? "error" : "value " + std::to_string(v);
        }
    } catch (const std::bad_alloc&) {
        out = "bad_alloc";
    } catch (const std::runtime_error& e) {
        out = e.what();
    }
    // The coroutine is whole after it: it can await another operation.
    co_await async_probe(Start::Posts, nullptr, use_op);
    co_return out + ", then on";
}

class UseOp : public testing::RuntimeTest {};

TEST_F(UseOp, AStartThatThrowsThrowsAtTheAwaitOnlyWhenNoHandlerIsLeftToCompleteIt) {
    struct Row {
        Start how;
        std::string want;
    };
    const Row rows[] = {
        {Start::Posts, "value 7, then on"},
        {Start::ThrowsUntouched, "bad_alloc, then on"},
        {Start::ThrowsAfterDropping, "bad_alloc, then on"},
        {Start::CompletesThenThrows, "value 7, then on"},
        {Start::ThrowsOther, "the start's own fault, then on"},
    };
    for (const bool tuple : {false, true})
        for (const auto& row : rows) {
            auto got = run(await_probe(row.how, nullptr, tuple));
            ASSERT_TRUE(got.has_value()) << static_cast<int>(row.how);
            EXPECT_EQ(*got, row.want) << "start " << static_cast<int>(row.how) << (tuple ? ", as_tuple" : "");
        }
}

Task<std::string> await_held(Held* held) {
    const int v = co_await async_probe(Start::ThrowsWhileHeld, held, use_op);
    co_return "value " + std::to_string(v);
}

TEST_F(UseOp, AHandlerHeldPastAThrowingStartCompletesTheAwaitLater) {
    Held held;
    auto task = start(await_held(&held));
    ASSERT_TRUE(testing::eventually([&] { return held.has_value(); }));
    auto ex = held->get_executor();
    asio::post(ex, [&held] {
        auto h = std::move(*held);
        held.reset();
        std::move(h)(std::error_code{}, 9);
    });
    auto got = task.wait();
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ(**got, "value 9");
}

Task<std::string> await_held_or_failed(Held* held, std::atomic<bool>* resumed) {
    std::string out = "completed";
    try {
        co_await async_probe(Start::ThrowsWhileHeld, held, use_op);
    } catch (const std::bad_alloc&) {
        out = "bad_alloc";
    }
    *resumed = true;
    co_return out;
}

TEST_F(UseOp, AHandlerDroppedByAnExceptionOnItsWayResumesTheCoroutineWithBadAlloc) {
    // As asio drops a completion whose hop onto the coroutine's strand could not be
    // allocated: the handler goes while the exception unwinds.
    Held held;
    std::atomic<bool> resumed{false};
    auto task = start(await_held_or_failed(&held, &resumed));
    ASSERT_TRUE(testing::eventually([&] { return held.has_value(); }));
    std::thread([&held] {
        try {
            auto h = std::move(*held);
            held.reset();
            throw std::bad_alloc();
        } catch (const std::bad_alloc&) {  // NOLINT(bugprone-empty-catch): the drop is the point
        }
    }).join();
    // Unwound instead, the coroutine would never resume and its task never end.
    ASSERT_TRUE(testing::eventually([&] { return resumed.load(); }));
    auto got = task.wait();
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ(**got, "bad_alloc");
}

// A coroutine whose operation drops its handler uncalled is unwound, as asio unwinds one:
// its frames' destructors run and nothing of it is left.
Task<void> await_dropped(Held* held, std::shared_ptr<int> alive) {  // NOLINT(performance-unnecessary-value-param): the frame keeps it
    (void)alive;
    co_await async_probe(Start::ThrowsWhileHeld, held, use_op);
    ADD_FAILURE() << "resumed after its handler was dropped";
    co_return Result<void>{};
}

TEST_F(UseOp, AHandlerDroppedUncalledUnwindsTheAwaitingCoroutine) {
    Held held;
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    auto task = start(await_dropped(&held, std::move(alive)));
    ASSERT_TRUE(testing::eventually([&] { return held.has_value(); }));
    auto ex = held->get_executor();
    asio::post(ex, [&held] { held.reset(); });
    EXPECT_TRUE(testing::eventually([&] { return watch.expired(); }));
}

}  // namespace
}  // namespace corvexa::util
