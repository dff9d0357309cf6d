#pragma once
// Frames of the flat-file protocol: a 14-byte big-endian header [payload length u32]
// [message code u16][request id i64] followed by the payload.
//
// Reads are blocking calls on a stream whose socket wakes up in short receive slices;
// the caller's deadline bounds the whole frame and a set `stop` flag ends the read early.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "corvexa/util/stop.hpp"
#include "corvexa/error.hpp"
#include "corvexa/tls/byte_stream.hpp"

namespace corvexa::flatfiles {

inline constexpr std::size_t kFrameHeaderLen = 14;
inline constexpr std::uint32_t kMaxInboundPayload = 64u * 1024 * 1024;

namespace code {
inline constexpr std::uint16_t LOGIN = 0;
inline constexpr std::uint16_t SESSION_TOKEN = 1;
inline constexpr std::uint16_t METADATA = 3;
inline constexpr std::uint16_t SESSION_TOKEN_ALT = 4;
inline constexpr std::uint16_t VERSION = 5;
inline constexpr std::uint16_t NOTICE = 100;
inline constexpr std::uint16_t REJECTED = 101;
inline constexpr std::uint16_t DISCONNECTED = 102;
inline constexpr std::uint16_t FLAT_FILE = 217;
inline constexpr std::uint16_t FLAT_FILE_END = 218;
}  // namespace code

struct FlatFrame {
    std::uint16_t code = 0;
    std::int64_t id = 0;
    std::vector<std::uint8_t> payload;
};

using Clock = std::chrono::steady_clock;

// Reads one whole frame. A payload over 64 MiB is Error::config_internal "flatfiles:
// server frame size {} exceeds 67108864" before any payload byte is read. End of stream
// inside a frame is Error::Io UnexpectedEof. When `deadline` passes first the result is
// Error::Io TimedOut "flat-file read timed out", however steadily bytes trickle in; a set
// `stop` gives util::cancelled_error(). The payload buffer grows as its bytes arrive.
Result<FlatFrame> read_frame(tls::ByteReader& stream, Clock::time_point deadline,
                             const util::Stop& stop);

// Writes the header and payload, then flushes. A payload over u32 is config_internal
// "flatfiles: payload {} bytes exceeds u32" and nothing is written.
VoidResult write_frame(tls::ByteStream& stream, std::span<const std::uint8_t> payload, std::uint16_t code,
                       std::int64_t id);

// The 16-bit reason at the start of a DISCONNECTED payload, 65535 when it is shorter.
std::uint16_t disconnect_reason(std::span<const std::uint8_t> payload) noexcept;

// The payload as text, invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy_utf8(std::span<const std::uint8_t> bytes);

}  // namespace corvexa::flatfiles
