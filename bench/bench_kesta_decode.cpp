// Streaming decode through the event ring: `bench_kesta_decode STREAM_FILE [--dump]`.
//
// The file holds raw server frames as bench/kesta_decode.py records them. One thread
// reads them with the frame reader, decodes each with the tick decoder and publishes the
// result into an event ring, as the io thread does; the main thread drains the ring and
// counts the data events. Unlike the io thread, the reader waits while the ring is full
// instead of dropping, so every event is counted; like it, it reads the clock once per
// read of the stream, not per frame, publishes the ticks of one read together, flushing
// before the next read of the stream, and prefetches for the next buffered frame what it
// will look up. Prints one JSON line:
// {"events", "frames", "decode_failed", "seconds", "digest"}; the digest of the data
// events is bench/kesta_reference.cpp's (events_digest below), for the benchmark to
// check that both decoded the same events.
//
// With --dump it first prints every event it drains as a JSON array, one a line, for the
// differential test against the Python reference decoder: a data event as its kind, the
// contract's symbol and security type, then its fields in event order without the receive
// time; ["control", n] for the control event of variant number n. Frames that did not
// decode are passed over by the drain, as for any consumer, and only counted.
#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <span>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "corvexa/kesta/decode.hpp"
#include "corvexa/kesta/framing.hpp"
#include "corvexa/kesta/ring.hpp"

using namespace corvexa;
using namespace corvexa::kesta;

namespace {

// The recorded bytes as a stream that never times out.
class MemoryReader final : public ByteReader {
public:
    explicit MemoryReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buf) override {
        const std::size_t n = std::min(buf.size(), bytes_.size() - at_);
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, buf.begin());
        at_ += n;
        return n;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

template <class... F>
std::string row(std::string_view kind, const ContractRef& c, const F&... fields) {
    std::string out = fmt::format("[\"{}\", \"{}\", {}", kind, c->root(), static_cast<int>(c->sec_type));
    ((out += fmt::format(", {}", fields)), ...);
    return out + "]";
}

// An FNV-1a-like hash, a 64-bit word at a time, over each data event's kind, contract root and fields in event order (integers
// as 64-bit, prices by their bits), without the receive time.
class EventsDigest {
public:
    void add(std::uint64_t v) noexcept { h_ = (h_ ^ v) * 0x100000001B3ULL; }
    void add(std::int32_t v) noexcept { add(static_cast<std::uint64_t>(static_cast<std::int64_t>(v))); }
    void add(std::int64_t v) noexcept { add(static_cast<std::uint64_t>(v)); }
    void add(double v) noexcept { add(std::bit_cast<std::uint64_t>(v)); }
    void add(std::string_view s) noexcept {
        for (const char c : s) h_ = (h_ ^ static_cast<std::uint8_t>(c)) * 0x100000001B3ULL;
        add(std::uint64_t{s.size()});
    }
    template <class... F>
    void event(std::uint64_t kind, const ContractRef& c, const F&... fields) noexcept {
        add(kind);
        add(std::string_view{c->root()});
        (add(fields), ...);
    }
    std::uint64_t value() const noexcept { return h_; }

private:
    std::uint64_t h_ = 0xCBF29CE484222325ULL;
};

void digest(EventsDigest& d, const StreamData& e) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, data::Quote>)
                d.event(0, x.contract, x.ms_of_day, x.bid_size, x.bid_exchange, x.bid, x.bid_condition, x.ask_size,
                        x.ask_exchange, x.ask, x.ask_condition, x.date);
            else if constexpr (std::is_same_v<T, data::Trade>)
                d.event(1, x.contract, x.ms_of_day, x.sequence, x.condition, x.size, x.exchange, x.price, x.date);
            else if constexpr (std::is_same_v<T, data::OpenInterest>)
                d.event(2, x.contract, x.ms_of_day, x.open_interest, x.date);
            else if constexpr (std::is_same_v<T, data::Ohlcvc>)
                d.event(3, x.contract, x.ms_of_day, x.open, x.high, x.low, x.close, x.volume, x.count, x.date);
            else if constexpr (std::is_same_v<T, data::MarketValue>)
                d.event(4, x.contract, x.ms_of_day, x.market_bid, x.market_ask, x.market_price, x.date);
            else
                d.event(5, x.contract, x.ms_of_day, x.market_price, x.date);
        },
        e.v);
}

std::string dump(const KestaEventInternal& e) {
    if (const auto* c = std::get_if<StreamControl>(&e.v)) return fmt::format("[\"control\", {}]", c->v.index());
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, data::Quote>)
                return row("quote", x.contract, x.ms_of_day, x.bid_size, x.bid_exchange, x.bid, x.bid_condition,
                           x.ask_size, x.ask_exchange, x.ask, x.ask_condition, x.date);
            else if constexpr (std::is_same_v<T, data::Trade>)
                return row("trade", x.contract, x.ms_of_day, x.sequence, x.condition, x.size, x.exchange, x.price,
                           x.date);
            else if constexpr (std::is_same_v<T, data::OpenInterest>)
                return row("open_interest", x.contract, x.ms_of_day, x.open_interest, x.date);
            else if constexpr (std::is_same_v<T, data::Ohlcvc>)
                return row("ohlcvc", x.contract, x.ms_of_day, x.open, x.high, x.low, x.close, x.volume, x.count,
                           x.date);
            else if constexpr (std::is_same_v<T, data::MarketValue>)
                return row("market_value", x.contract, x.ms_of_day, x.market_bid, x.market_ask, x.market_price,
                           x.date);
            else
                return row("index_market_value", x.contract, x.ms_of_day, x.market_price, x.date);
        },
        std::get<StreamData>(e.v).v);
}

}  // namespace

int main(int argc, char** argv) {
    const bool dumping = argc == 3 && std::string_view(argv[2]) == "--dump";
    if (argc != 2 && !dumping) {
        std::fprintf(stderr, "usage: %s STREAM_FILE [--dump]\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.eof() && in.fail()) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }

    auto cursors = std::make_shared<RingCursors>();
    auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto [producer, poller] = build_poller_producer<KestaEventInternal>(131'072, cursors, dropped);
    RingDrain<KestaEventInternal> drain(std::move(poller), cursors, std::make_shared<std::atomic<bool>>(false),
                                        std::make_shared<std::atomic<std::uint64_t>>(0),
                                        DrainSettings{std::nullopt, config::WaitMode::Spin, std::chrono::microseconds(1000)});
    // What the reader counts, written back once it ends: counters of its own on main's
    // stack would share a cache line with the drain's and move between the two cores with
    // every frame, which the io thread's counters never do.
    std::uint64_t frames = 0, failed = 0;
    bool read_error = false;

    const auto t0 = std::chrono::steady_clock::now();
    std::thread io([&, p = std::move(producer)]() mutable {
        MemoryReader memory(bytes);
        BufferedReader reader(memory);
        std::vector<std::uint8_t> payload;
        payload.reserve(kMaxFramePayload);
        std::atomic<bool> authenticated{true};
        ContractMap contracts;
        DeltaState state;
        std::uint64_t stamped_reads = 0;
        std::uint64_t received = 0;
        std::uint64_t read_frames = 0, read_failed = 0;
        for (;;) {
            if (!frame_buffered(reader)) p.flush();
            auto got = read_frame_into_with_stall_timeout(reader, payload, Duration{1, 0});
            if (!got) {
                read_error = true;
                break;
            }
            if (got->kind == FrameRead::Kind::Closed) break;
            if (got->kind == FrameRead::Kind::Skipped) continue;
            ++read_frames;
            if (reader.inner_reads() != stamped_reads) {
                stamped_reads = reader.inner_reads();
                received = received_at_now();
            }
            prefetch_next_frame(reader, contracts, state);
            auto event = decode_frame(static_cast<std::uint8_t>(got->code), payload, received, authenticated,
                                      contracts, state);
            if (!event) continue;
            if (std::holds_alternative<KestaEventInternal::DecodeFailed>(event->v)) ++read_failed;
            while (!p.try_publish_later([&](KestaEventInternal& slot) { slot = std::move(*event); })) cpu_pause();
        }
        frames = read_frames;
        failed = read_failed;
    });
    std::uint64_t events = 0;
    EventsDigest events_digest;
    drain.for_each([&](const KestaEventInternal& e) {
        if (const auto* d = std::get_if<StreamData>(&e.v)) {
            ++events;
            digest(events_digest, *d);
        }
        if (dumping) std::puts(dump(e).c_str());
    });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    io.join();
    if (read_error) {
        std::fprintf(stderr, "the recorded stream has a broken frame\n");
        return 1;
    }
    std::printf(
        "{\"events\": %llu, \"frames\": %llu, \"decode_failed\": %llu, \"seconds\": %.6f, \"digest\": \"%016llx\"}\n",
        static_cast<unsigned long long>(events), static_cast<unsigned long long>(frames),
        static_cast<unsigned long long>(failed), seconds, static_cast<unsigned long long>(events_digest.value()));
    return 0;
}
