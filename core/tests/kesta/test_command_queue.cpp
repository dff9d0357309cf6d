// The io thread's command queue: its bound in requests, the pings' and the stop's own
// bounds, and the wait for room that holds room for its sender.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>

#include "corvexa/kesta/command_queue.hpp"

using namespace corvexa;
using namespace corvexa::kesta;
using namespace std::chrono_literals;

TEST(IoCommandQueue, CountsRequestsNotCommandsAndMakesRoomAsTheyAreTaken) {
    using io_command::WriteFrame;
    using Error = IoCommandQueue::SendError;
    const auto requests = [](std::size_t n) {
        io_command::WriteFrames many;
        many.frames.assign(n, WriteFrame{21, {1}});
        return IoCommand(std::move(many));
    };
    auto [queue, sender] = IoCommandQueue::create(3000, Duration::from_secs(5));
    // Requests one by one join into commands of kJoinLimit; a joined command counts each.
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(sender.try_send_joined(WriteFrame{21, {1}})) << i;
    ASSERT_TRUE(sender.try_send(requests(1000)));
    EXPECT_EQ(queue->queued_requests(), 3000u);
    EXPECT_EQ(sender.try_send_joined(WriteFrame{21, {1}}).error(), Error::Full);
    EXPECT_EQ(sender.try_send(WriteFrame{21, {1}}).error(), Error::Full);
    EXPECT_EQ(sender.try_send(requests(1)).error(), Error::Full);
    // Pings have a bound of their own, and the stop none.
    for (std::size_t i = 0; i < IoCommandQueue::kMaxQueuedPings; ++i)
        ASSERT_TRUE(sender.try_send(WriteFrame{10, {0}})) << i;
    EXPECT_EQ(sender.try_send(WriteFrame{10, {0}}).error(), Error::Full);
    ASSERT_TRUE(sender.try_send(io_command::Shutdown{}));
    // Taking a command makes room for as many requests as it held, and no more.
    auto first = queue->try_recv();
    ASSERT_TRUE(first.command);
    ASSERT_EQ(std::get<io_command::WriteFrames>(*first.command).frames.size(), IoCommandQueue::kJoinLimit);
    EXPECT_EQ(queue->queued_requests(), 3000u - IoCommandQueue::kJoinLimit);
    EXPECT_EQ(sender.try_send(requests(IoCommandQueue::kJoinLimit + 1)).error(), Error::Full);
    ASSERT_TRUE(sender.try_send(requests(IoCommandQueue::kJoinLimit)));
    // A stop's drop empties it all, pings included.
    EXPECT_EQ(queue->drop_queued(), 3000u);
    EXPECT_EQ(queue->queued_requests(), 0u);
    EXPECT_FALSE(queue->try_recv().command);
    ASSERT_TRUE(sender.try_send(WriteFrame{10, {0}}));
}

TEST(IoCommandQueue, AWaitForRoomHoldsItOrEndsAtItsStopWhenTheQueueClosesOrWhenTheServerTakesNothing) {
    using Wait = IoCommandQueue::RoomWait;
    // Take: the io thread takes a command; Stop, Close; Stall: nothing happens at all;
    // Reconnecting: nothing happens while the session is not connected (no stall), until
    // the stop; Writing: the stream keeps writing (its progress is ahead), until the stop.
    enum class Then : std::uint8_t { Take, Stop, Close, Stall, Reconnecting, Writing };
    const std::pair<Then, std::optional<Wait>> cases[] = {
        {Then::Take, std::nullopt},          {Then::Stop, Wait::Stopped},     {Then::Close, Wait::Closed},
        {Then::Stall, Wait::Stalled},        {Then::Reconnecting, Wait::Stopped}, {Then::Writing, Wait::Stopped},
    };
    constexpr auto kBound = 200ms;
    for (const auto& [then, expected] : cases) {
        SCOPED_TRACE(static_cast<int>(then));
        auto [queue, sender] = IoCommandQueue::create(10, Duration::from_millis(200));
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(sender.try_send_joined(io_command::WriteFrame{21, {1}}));
        std::atomic<bool> stopped{false};
        const bool connected = then != Then::Reconnecting;
        if (then == Then::Writing) {
            const auto ahead = std::chrono::steady_clock::now() + 1h;
            queue->write_progress().store(ahead.time_since_epoch().count());
        }
        const auto began = std::chrono::steady_clock::now();
        auto waiting = std::async(std::launch::async, [&, s = sender] {
            return s.reserve(4, [&] { return stopped.load(); }, [&] { return connected; });
        });
        switch (then) {
            case Then::Take: ASSERT_TRUE(queue->try_recv().command); break;
            case Then::Stop: stopped = true; break;
            case Then::Close: queue->close(); break;
            case Then::Stall: break;
            case Then::Reconnecting:
            case Then::Writing:
                // Past the bound, the wait still waits.
                ASSERT_EQ(waiting.wait_for(3 * kBound), std::future_status::timeout);
                stopped = true;
                break;
        }
        ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
        auto room = waiting.get();
        if (!expected) {
            ASSERT_TRUE(room);
            EXPECT_EQ(room->size(), 4u);
            continue;
        }
        ASSERT_FALSE(room);
        EXPECT_EQ(room.error(), *expected);
        if (then == Then::Stall) {
            EXPECT_GE(std::chrono::steady_clock::now() - began, kBound);
        }
    }
}

TEST(IoCommandQueue, RoomHeldIsNoOnesElseAndWhatIsNotSentGoesBack) {
    using io_command::WriteFrame;
    const auto never = [] { return false; };
    const auto up = [] { return true; };
    auto [queue, sender] = IoCommandQueue::create(4, Duration::from_secs(5));
    auto room = sender.reserve(3, never, up);
    ASSERT_TRUE(room);
    // Only one more fits beside it, for any sender without it.
    ASSERT_TRUE(sender.try_send_joined(WriteFrame{21, {1}}));
    EXPECT_EQ(sender.try_send_joined(WriteFrame{21, {2}}).error(), IoCommandQueue::SendError::Full);
    // The room's owner sends into it whatever else is queued; a joined command counts its
    // frames from the room too.
    ASSERT_TRUE(sender.try_send_joined(WriteFrame{21, {3}}, &*room));
    io_command::WriteFrames two;
    two.frames.assign(2, WriteFrame{21, {4}});
    ASSERT_TRUE(sender.try_send(std::move(two), &*room));
    EXPECT_EQ(room->size(), 0u);
    EXPECT_EQ(queue->queued_requests(), 4u);
    // A stop's drop leaves the room a sender holds: two are held, the rest dropped.
    ASSERT_TRUE(queue->try_recv().command);
    auto more = sender.reserve(2, never, up);
    ASSERT_TRUE(more);
    EXPECT_EQ(queue->drop_queued(), 2u);
    EXPECT_EQ(queue->queued_requests(), 2u);
    // Room let go of unused is free again.
    more->release();
    EXPECT_EQ(queue->queued_requests(), 0u);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(sender.try_send_joined(WriteFrame{21, {5}})) << i;
}
