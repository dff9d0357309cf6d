// The wake of a call's reader: a wake sent while the reader is not waiting is kept for its
// next wait, also after a wait of its was cancelled (a read withdrawn beside a delivery).
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <exception>
#include <optional>

#include "grpc/connection.hpp"

using corvexa::grpc::detail::CallState;

namespace {

// How a wait of `st` spawned now has ended by the time the loop is idle: none while it
// still waits, else the exception it unwound with (null when woken).
struct Wait {
    std::optional<std::exception_ptr> ended;
};

void spawn_wait(asio::io_context& io, CallState& st, Wait& w, asio::cancellation_signal* cancel = nullptr) {
    auto done = [&w](std::exception_ptr e) { w.ended = e; };
    if (cancel) asio::co_spawn(io, st.wait(), asio::bind_cancellation_slot(cancel->slot(), done));
    else asio::co_spawn(io, st.wait(), done);
    io.restart();
    io.poll();
}

}  // namespace

TEST(CallWake, AWakeBeforeTheNextWaitIsKeptWhetherTheLastWaitWasWokenOrCancelled) {
    for (const bool cancelled : {false, true}) {
        SCOPED_TRACE(cancelled ? "after a cancelled wait" : "after a woken wait");
        asio::io_context io;
        CallState st(io.get_executor());
        asio::cancellation_signal cancel;
        Wait first;
        spawn_wait(io, st, first, &cancel);
        ASSERT_FALSE(first.ended);
        if (cancelled) cancel.emit(asio::cancellation_type::terminal);
        else st.notify();
        io.restart();
        io.poll();
        ASSERT_TRUE(first.ended);
        EXPECT_EQ(*first.ended == nullptr, !cancelled);

        st.notify();  // the reader looked at the state and has not waited yet
        Wait next;
        spawn_wait(io, st, next);
        ASSERT_TRUE(next.ended) << "the wake sent before the wait was lost";
        EXPECT_EQ(*next.ended, nullptr);

        Wait idle;  // and a wait with no wake pending waits
        spawn_wait(io, st, idle);
        EXPECT_FALSE(idle.ended);
        st.notify();
        io.restart();
        io.poll();
        ASSERT_TRUE(idle.ended);
        EXPECT_EQ(*idle.ended, nullptr);
    }
}
