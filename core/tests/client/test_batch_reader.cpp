// Record batches pulled from the streamed events: cutting by size and by linger, both
// queue policies, the order a consumer sees, wakeups, close, and a session on the local
// peer feeding a stream.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <thread>

#include "corvexa/client/batch_reader.hpp"
#include "corvexa/client/client.hpp"
#include "kesta/kesta_peer.hpp"

namespace corvexa::client::batch_reader {
namespace {

using namespace corvexa::kesta;

using namespace std::chrono_literals;

StreamEvent trade(std::int32_t seq) {
    auto c = std::make_shared<const protocol::Contract>(protocol::Contract::stock("SPY"));
    return StreamData(data::Trade{.contract = c, .ms_of_day = 1, .sequence = seq, .condition = 0, .size = 1,
                                  .exchange = 0, .price = 1.5, .date = 20240102, .received_at_ns = 0});
}
StreamEvent market_open() { return StreamControl(control::MarketOpen{}); }

DrainPass no_op_pass() {
    return [] { return DrainPassResult{DrainOutcome::Drained, 0}; };
}

// A sink and a consumer handle on one shared state, with no session behind them; the
// sink's linger runs on `now`, which only the test moves.
struct Fixture {
    std::chrono::steady_clock::time_point now{};
    std::shared_ptr<Shared> shared;
    BatchSink sink;
    RecordBatchStream stream;

    explicit Fixture(std::size_t batch_size, Duration linger = Duration::from_secs(3600),
                     Backpressure bp = Backpressure::block())
        : shared(std::make_shared<Shared>(bp.queue_capacity())),
          sink(shared, batch_size, linger, bp, [this] { return now; }),
          stream(shared, nullptr, {}, 0) {}
    Fixture(const Fixture&) = delete;
    Fixture& operator=(const Fixture&) = delete;

    Poll poll() {
        return stream.poll_next_batch([] {});
    }
    // Row counts of the batches now queued, draining them; `after` keeps the first poll
    // result that was not a batch.
    std::vector<std::int64_t> take_rows() {
        std::vector<std::int64_t> rows;
        for (;;) {
            after = poll();
            auto* b = std::get_if<columnar::RecordBatch>(&after);
            if (!b) return rows;
            rows.push_back(b->length());
        }
    }
    Poll after;
};

}  // namespace

TEST(BatchReader, SizeAndCapacityAreClamped) {
    for (const auto& [in, out] : std::vector<std::pair<std::size_t, std::size_t>>{
             {0, 1}, {1, 1}, {65536, 65536}, {1'048'576, 1'048'576}, {2'000'000, 1'048'576}})
        EXPECT_EQ(clamp_batch_size(in), out) << in;
    EXPECT_EQ(Backpressure::block().queue_capacity(), 4u);
    for (const auto& [in, out] :
         std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {2, 2}, {4096, 4096}, {10'000, 4096}})
        EXPECT_EQ(Backpressure::drop_oldest(in).queue_capacity(), out) << in;

    Fixture one(clamp_batch_size(0));
    one.sink.on_event(trade(1));
    one.sink.on_event(trade(2));
    EXPECT_EQ(one.take_rows(), (std::vector<std::int64_t>{1, 1}));
}

TEST(BatchReader, FullBatchesAtOnceAndThePartialOneAfterTheLinger) {
    Fixture f(3, Duration::from_millis(30));
    for (int i = 0; i < 7; ++i) {
        f.sink.on_event(trade(i));
        f.sink.on_event(market_open());  // adds no row
    }
    f.sink.scope_drain(no_op_pass());
    EXPECT_EQ(f.take_rows(), (std::vector<std::int64_t>{3, 3}));
    EXPECT_TRUE(std::holds_alternative<Pending>(f.poll()));
    f.now += 29ms;
    f.sink.scope_drain(no_op_pass());
    EXPECT_TRUE(f.take_rows().empty());
    f.now += 1ms;
    f.sink.scope_drain(no_op_pass());
    EXPECT_EQ(f.take_rows(), (std::vector<std::int64_t>{1}));

    // A control event on an empty builder does not age the batch: the linger counts from
    // the event that brings the first row.
    Fixture g(10, Duration::from_millis(30));
    g.sink.on_event(market_open());
    g.now += 40ms;
    g.sink.on_event(trade(1));
    g.sink.scope_drain(no_op_pass());
    EXPECT_TRUE(g.take_rows().empty());
    g.now += 30ms;
    g.sink.scope_drain(no_op_pass());
    EXPECT_EQ(g.take_rows(), (std::vector<std::int64_t>{1}));
}

TEST(BatchReader, DropOldestKeepsTheNewestAndCountsWhileBlockLosesNone) {
    Fixture f(1, Duration::from_secs(3600), Backpressure::drop_oldest(2));
    for (int i = 0; i < 5; ++i) f.sink.on_event(trade(i));
    EXPECT_EQ(f.stream.dropped(), 3u);
    std::vector<std::int32_t> seqs;
    for (auto p = f.poll(); auto* b = std::get_if<columnar::RecordBatch>(&p); p = f.poll()) {
        const auto& schema = b->schema();
        for (std::size_t i = 0; i < schema.size(); ++i)
            if (schema[i].name == "sequence") {
                std::int32_t v;
                std::memcpy(&v, b->columns()[i].values.data(), sizeof v);
                seqs.push_back(v);
            }
    }
    EXPECT_EQ(seqs, (std::vector<std::int32_t>{3, 4}));

    Fixture blocking(1);
    for (int i = 0; i < 4; ++i) blocking.sink.on_event(trade(i));
    EXPECT_EQ(blocking.take_rows().size(), 4u);
    EXPECT_EQ(blocking.stream.dropped(), 0u);
}

TEST(BatchReader, ABlockedProducerIsReleasedByACloseFromAnotherThreadAndItsBatchDiscarded) {
    Fixture f(1);
    for (int i = 0; i < 4; ++i) f.sink.on_event(trade(i));
    auto producer = std::async(std::launch::async, [&] { f.sink.on_event(trade(99)); });
    EXPECT_EQ(producer.wait_for(100ms), std::future_status::timeout);
    std::thread([&] { f.stream.close_shared(); }).join();
    ASSERT_EQ(producer.wait_for(5s), std::future_status::ready);
    // The batches queued before the close are still delivered, then the end for good.
    EXPECT_EQ(f.take_rows().size(), 4u);
    EXPECT_TRUE(std::holds_alternative<EndOfStream>(f.after));
    EXPECT_TRUE(std::holds_alternative<EndOfStream>(f.poll()));
    // A closed stream ends every drain step without running it.
    bool ran = false;
    auto r = f.sink.scope_drain([&] {
        ran = true;
        return DrainPassResult{DrainOutcome::Drained, 0};
    });
    EXPECT_FALSE(ran);
    EXPECT_EQ(r.first, DrainOutcome::Ended);
}

TEST(BatchReader, WhatAConsumerSeesAfterFinishAndAfterFail) {
    Fixture done(10);
    EXPECT_TRUE(std::holds_alternative<Pending>(done.poll()));
    done.sink.on_event(trade(1));
    done.sink.finish();
    EXPECT_EQ(done.take_rows(), (std::vector<std::int64_t>{1}));
    EXPECT_TRUE(std::holds_alternative<EndOfStream>(done.after));
    EXPECT_TRUE(std::holds_alternative<EndOfStream>(done.poll()));

    Fixture failed(2);
    for (int i = 0; i < 3; ++i) failed.sink.on_event(trade(i));
    failed.sink.fail(StreamError{StreamError::Kind::Disconnected, "first"});
    failed.sink.fail(StreamError{StreamError::Kind::Disconnected, "second"});  // only one is held
    EXPECT_EQ(failed.take_rows(), (std::vector<std::int64_t>{2, 1}));
    auto err = failed.after;
    ASSERT_TRUE(std::holds_alternative<StreamError>(err));
    EXPECT_EQ(std::get<StreamError>(err).message, "first");
    EXPECT_TRUE(std::holds_alternative<EndOfStream>(failed.poll()));
}

TEST(BatchReader, APendingPollerIsWokenByTheNextBatchTheEndAndAClose) {
    for (int how = 0; how < 3; ++how) {
        Fixture f(1);
        std::atomic<int> woken{0};
        EXPECT_TRUE(std::holds_alternative<Pending>(f.stream.poll_next_batch([&] { woken.fetch_add(1); })));
        if (how == 0) f.sink.on_event(trade(1));
        if (how == 1) f.sink.finish();
        if (how == 2) f.stream.close_shared();
        EXPECT_EQ(woken.load(), 1) << how;
        // The waker is taken, not kept: a second change wakes nobody.
        f.shared->close_and_wake();
        EXPECT_EQ(woken.load(), 1) << how;
    }
}

// ---- a session on the local peer ----

namespace {

using nlohmann::json;
using test_support::KestaPeer;

std::unique_ptr<client::Client> peer_client(KestaPeer& peer) {
    config::DirectConfig config = config::DirectConfig::production_defaults();
    config.streaming.ring_size = 1024;
    config.streaming.timeout_ms = 5000;
    config.streaming.ping_interval_ms = 100000;
    config.streaming.wait_mode = config::WaitMode::Park;
    config.streaming.hosts = {{"localhost", peer.port()}};
    config.streaming.pin_sha256 = peer.pin();
    config.streaming.allowed_hosts = {"localhost"};
    return std::make_unique<client::Client>(nullptr, auth::Credentials("me@example.com", "pw"), std::move(config),
                                            orva::TierCodes{});
}

// Blocks on the stream's poll with a waker that signals a condition variable.
Poll poll_blocking(RecordBatchStream& s, std::chrono::milliseconds limit = 10s) {
    auto flag = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto woken = std::make_shared<bool>(false);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        Poll p = s.poll_next_batch([flag, woken] {
            std::lock_guard lk(flag->first);
            *woken = true;
            flag->second.notify_all();
        });
        if (!std::holds_alternative<Pending>(p)) return p;
        std::unique_lock lk(flag->first);
        if (!flag->second.wait_until(lk, deadline, [&] { return *woken; })) return p;
        *woken = false;
    }
}

}  // namespace

TEST(BatchReader, APeerSessionFeedsTheStreamAndACloseEndsItWithoutTouchingANewerSession) {
    auto peer = KestaPeer::start();
    ASSERT_TRUE(peer);
    auto client = peer_client(*peer);
    auto built = BatchReaderBuilder(*client).batch_size(2).linger(Duration::from_millis(20)).build(util::Stop::never());
    ASSERT_TRUE(built) << built.error().display();
    auto stream = std::move(*built);

    // A second start on the same client is refused unchanged.
    auto again = BatchReaderBuilder(*client).build(util::Stop::never());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "stream error (ConnectionRefused): streaming already started");

    ASSERT_TRUE(client->subscribe(protocol::quote(protocol::Contract::stock("SPY")), corvexa::util::Stop::never()));
    ASSERT_TRUE(peer->wait("frames", 2));
    ASSERT_EQ(peer->send(json::array({{{"msg", "quote"}, {"id", 1}, {"bid", 5}, {"full", true}},
                                      {{"msg", "quote"}, {"id", 1}, {"bid", 6}},
                                      {{"msg", "quote"}, {"id", 1}, {"bid", 7}}})),
              1);
    std::int64_t rows = 0;
    while (rows < 3) {
        auto p = poll_blocking(*stream);
        auto* b = std::get_if<columnar::RecordBatch>(&p);
        ASSERT_TRUE(b) << p.index();
        EXPECT_LE(b->length(), 2);
        rows += b->length();
    }
    EXPECT_EQ(rows, 3);

    // The client's session is replaced: closing the old stream leaves the new one running.
    client->stop_streaming();
    EXPECT_TRUE(std::holds_alternative<EndOfStream>(poll_blocking(*stream)));
    auto newer = BatchReaderBuilder(*client).build(util::Stop::never());
    ASSERT_TRUE(newer) << newer.error().display();
    stream->close();
    stream->close();
    EXPECT_TRUE(client::StreamSurface(*client).is_streaming());
    stream.reset();
    EXPECT_TRUE(client::StreamSurface(*client).is_streaming());

    // Closing the current stream tears its session down.
    (*newer)->close();
    EXPECT_FALSE(client::StreamSurface(*client).is_streaming());
    EXPECT_TRUE(std::holds_alternative<EndOfStream>(poll_blocking(**newer)));
}

}  // namespace corvexa::client::batch_reader
