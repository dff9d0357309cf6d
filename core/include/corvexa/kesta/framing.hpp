#pragma once
// Frames of the streaming protocol: [payload length u8][message code u8][payload], one
// after another on the connection's byte stream, payloads of at most 255 bytes.
//
// The read and write operations are plain blocking calls on a stream that one thread
// owns for the duration of the call; nothing here keeps state between calls.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "corvexa/error.hpp"
#include "corvexa/kvbe/enums.hpp"
#include "corvexa/tls/byte_stream.hpp"
#include "corvexa/util/duration.hpp"
#include "corvexa/util/stop.hpp"
#include "corvexa/util/wait.hpp"

namespace corvexa::kesta {

inline constexpr std::size_t kMaxFramePayload = 255;
// The length and code bytes before a frame's payload.
inline constexpr std::size_t kFrameHeader = 2;

// Frames are read from and written to the pinned connection's byte streams.
using tls::BufferedReader;
using tls::ByteReader;
using tls::ByteStream;

// The outcome of a successful frame read.
struct FrameRead {
    enum class Kind : std::uint8_t {
        Frame,    // a whole frame with a known code; the payload is in the caller's buffer
        Closed,   // the peer ended the stream at a frame boundary
        Skipped,  // a whole frame with an unknown code was consumed; the buffer means nothing
    };
    Kind kind = Kind::Closed;
    kvbe::StreamMsgType code{};  // Frame only
    std::size_t payload_len = 0;  // Frame and Skipped

    static FrameRead closed() noexcept { return {Kind::Closed, {}, 0}; }
};

// Write one frame, then flush (write_raw_frame) or leave it buffered for a later flush.
// A payload over 255 bytes is a ProtocolError "frame payload too large: {} bytes (max 255)"
// and nothing is written. I/O failures are Error::Io; bytes already written stay written.
VoidResult write_raw_frame(ByteStream& stream, std::uint8_t code, std::span<const std::uint8_t> payload);
VoidResult write_raw_frame_no_flush(ByteStream& stream, std::uint8_t code, std::span<const std::uint8_t> payload);

// Reads exactly one frame; the payload lands in `payload`, which is cleared and resized
// in place (a buffer with capacity 255 never reallocates).
//
// A receive time-out before the first header byte returns that Error::Io unchanged, the
// stream still at a frame boundary (an idle wake-up). Inside a frame, a time-out arms a
// stall deadline of `stall_limit` from the first time-out after the last byte received;
// reaching it is a ProtocolError. End of stream inside a frame is a ProtocolError too.
// After any error other than the idle time-out the stream is inside a frame or broken
// and must not be read again.
Result<FrameRead> read_frame_into_with_stall_timeout(ByteReader& reader, std::vector<std::uint8_t>& payload,
                                                     Duration stall_limit);
// The same read from a buffered stream: a frame already whole in its buffer is taken
// from there at once.
Result<FrameRead> read_frame_into_with_stall_timeout(BufferedReader& reader, std::vector<std::uint8_t>& payload,
                                                     Duration stall_limit);
// Whether a whole frame is in the buffer, so that the next read takes it without waiting.
bool frame_buffered(const BufferedReader& reader) noexcept;
// The ProtocolError of a stream that ended inside a frame: `header` holds what came of its
// two header bytes, and `payload_got` counts what came of its payload once both did.
Error frame_cut_short(std::span<const std::uint8_t> header, std::size_t payload_got);

// A reader that reads no more once `stop` is requested or `deadline` has passed: that read fails
// (IoErrorKind::Other) without reaching the stream, and refused() tells it from the
// stream's own failures. The stall limit alone cannot end a frame read whose bytes keep
// trickling in; each read through this one blocks for at most the socket's receive
// time-out, so the frame read ends within that of a stop or the deadline.
class StoppableReader final : public ByteReader {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    StoppableReader(ByteReader& inner, util::Stop stop, TimePoint deadline) noexcept
        : inner_(&inner), wait_(deadline, std::move(stop)) {}
    std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buf) override;
    bool refused() const noexcept { return refused_; }

private:
    ByteReader* inner_;
    util::Wait wait_;
    bool refused_ = false;
};

}  // namespace corvexa::kesta
