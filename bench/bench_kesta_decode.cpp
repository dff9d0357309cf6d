// Streaming decode through the event ring: `bench_kesta_decode STREAM_FILE`.
//
// The file holds raw server frames as bench/kesta_decode.py records them. One thread
// reads them with the frame reader, decodes each with the tick decoder and publishes the
// result into an event ring, as the io thread does; the main thread drains the ring and
// counts the data events. Unlike the io thread, the reader waits while the ring is full
// instead of dropping, so every event is counted. Prints one JSON line:
// {"events", "frames", "decode_failed", "seconds"}.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <span>
#include <thread>
#include <vector>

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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s STREAM_FILE\n", argv[0]);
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
    std::uint64_t frames = 0, failed = 0;
    bool read_error = false;

    const auto t0 = std::chrono::steady_clock::now();
    std::thread io([&, p = std::move(producer)]() mutable {
        MemoryReader memory(bytes);
        BufferedReader reader(memory);
        std::vector<std::uint8_t> payload;
        payload.reserve(kMaxFramePayload);
        std::atomic<bool> authenticated{true}, shutdown{false};
        ContractMap contracts;
        DeltaState state;
        for (;;) {
            auto got = read_frame_into_with_stall_timeout(reader, payload, Duration{1, 0});
            if (!got) {
                read_error = true;
                break;
            }
            if (got->kind == FrameRead::Kind::Closed) break;
            if (got->kind == FrameRead::Kind::Skipped) continue;
            ++frames;
            auto event = decode_frame(static_cast<std::uint8_t>(got->code), payload, authenticated, shutdown,
                                      contracts, state);
            if (!event) continue;
            if (std::holds_alternative<KestaEventInternal::DecodeFailed>(event->v)) ++failed;
            while (!p.try_publish([&](KestaEventInternal& slot) { slot = std::move(*event); })) cpu_pause();
        }
    });
    std::uint64_t events = 0;
    drain.for_each([&](const KestaEventInternal& e) {
        if (std::holds_alternative<StreamData>(e.v)) ++events;
    });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    io.join();
    if (read_error) {
        std::fprintf(stderr, "the recorded stream has a broken frame\n");
        return 1;
    }
    std::printf("{\"events\": %llu, \"frames\": %llu, \"decode_failed\": %llu, \"seconds\": %.6f}\n",
                static_cast<unsigned long long>(events), static_cast<unsigned long long>(frames),
                static_cast<unsigned long long>(failed), seconds);
    return 0;
}
