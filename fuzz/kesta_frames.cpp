// The bytes a streaming server sends after login: frames read from a buffered stream,
// each decoded against the connection's contract map and delta state.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "corvexa/kesta/decode.hpp"
#include "corvexa/kesta/framing.hpp"

namespace {

// The input as a socket that hands out at most `chunk` bytes per read, then end of stream.
class InputReader final : public corvexa::kesta::ByteReader {
public:
    InputReader(std::span<const std::uint8_t> data, std::size_t chunk) : data_(data), chunk_(chunk) {}

    std::expected<std::size_t, corvexa::IoError> read(std::span<std::uint8_t> buf) override {
        const std::size_t n = std::min({buf.size(), data_.size(), chunk_});
        std::memcpy(buf.data(), data_.data(), n);
        data_ = data_.subspan(n);
        return n;
    }

private:
    std::span<const std::uint8_t> data_;
    std::size_t chunk_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvexa::kesta;
    if (size == 0) return 0;
    // The first byte sets how the stream is cut into reads.
    InputReader input(std::span<const std::uint8_t>(data + 1, size - 1), std::size_t{data[0]} + 1);
    BufferedReader reader(input);
    std::atomic<bool> authenticated{true};
    ContractMap contracts;
    DeltaState state;
    std::vector<std::uint8_t> payload;
    payload.reserve(255);
    for (;;) {
        auto frame = read_frame_into_with_stall_timeout(reader, payload, corvexa::Duration::from_millis(1));
        if (!frame || frame->kind == FrameRead::Kind::Closed) break;
        if (frame->kind != FrameRead::Kind::Frame) continue;
        (void)decode_frame(static_cast<std::uint8_t>(frame->code), payload, authenticated, contracts, state);
    }
    return 0;
}
