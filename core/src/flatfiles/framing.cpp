#include "corvexa/flatfiles/framing.hpp"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "corvexa/tls/payload.hpp"
#include "corvexa/util/cancelled.hpp"
#include "corvexa/util/wait.hpp"

namespace corvexa::flatfiles {
namespace {

constexpr std::size_t kFirstPayloadRead = 64 * 1024;

bool is_wake_up(const IoError& e) noexcept {
    return e.kind == IoErrorKind::WouldBlock || e.kind == IoErrorKind::TimedOut || e.kind == IoErrorKind::Interrupted;
}

Error timed_out() { return Error::io(IoError{IoErrorKind::TimedOut, 0, "flat-file read timed out"}); }

// Fills `buf` completely; the stream's receive slices are retried until the deadline. The
// stop and the deadline are looked at on every pass, whatever the last read brought: a
// server that sends a byte now and then must not stretch a frame past the deadline. The
// first read is made whatever the time, so what the stream holds is taken.
VoidResult read_exact(tls::ByteReader& stream, std::span<std::uint8_t> buf, Clock::time_point deadline,
                      const util::Stop& stop) {
    const util::Wait wait(deadline, stop);
    std::size_t filled = 0;
    for (bool first = true; filled < buf.size(); first = false) {
        if (const auto end = wait.over(); end == util::Wait::End::Stopped) return fail(util::cancelled_error());
        else if (end == util::Wait::End::TimedOut && !first) return fail(timed_out());
        auto n = stream.read(buf.subspan(filled));
        if (!n) {
            if (!is_wake_up(n.error())) return fail(Error::io(std::move(n.error())));
            continue;
        }
        if (*n == 0) return fail(Error::io(IoError{IoErrorKind::UnexpectedEof, 0, "failed to fill whole buffer"}));
        filled += *n;
    }
    return {};
}

template <class T>
T read_be(const std::uint8_t* p) noexcept {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v = (v << 8) | p[i];
    return static_cast<T>(v);
}

template <class T>
void put_be(std::uint8_t* p, T value) noexcept {
    auto v = static_cast<std::uint64_t>(value);
    for (std::size_t i = sizeof(T); i-- > 0;) {
        p[i] = static_cast<std::uint8_t>(v & 0xFF);
        v >>= 8;
    }
}

}  // namespace

Result<FlatFrame> read_frame(tls::ByteReader& stream, Clock::time_point deadline, const util::Stop& stop) {
    std::uint8_t header[kFrameHeaderLen];
    if (auto r = read_exact(stream, header, deadline, stop); !r) return fail(std::move(r.error()));
    const auto length = read_be<std::uint32_t>(header);
    if (length > kMaxInboundPayload)
        return fail(Error::config_internal(fmt::format("flatfiles: server frame size {} exceeds 67108864", length)));
    FlatFrame frame;
    frame.code = read_be<std::uint16_t>(header + 4);
    frame.id = read_be<std::int64_t>(header + 6);
    // The buffer grows with the bytes that arrive, doubling from kFirstPayloadRead, so a
    // header alone never buys the client a large buffer.
    std::size_t filled = 0;
    while (filled < length) {
        const std::size_t target = std::min<std::size_t>(length, std::max(kFirstPayloadRead, 2 * filled));
        frame.payload.resize(target);
        if (auto r = read_exact(stream, std::span(frame.payload).subspan(filled), deadline, stop); !r)
            return fail(std::move(r.error()));
        filled = target;
    }
    return frame;
}

VoidResult write_frame(tls::ByteStream& stream, std::span<const std::uint8_t> payload, std::uint16_t code,
                       std::int64_t id) {
    if (payload.size() > 0xFFFF'FFFFull)
        return fail(Error::config_internal(fmt::format("flatfiles: payload {} bytes exceeds u32", payload.size())));
    std::uint8_t header[kFrameHeaderLen];
    put_be(header, static_cast<std::uint32_t>(payload.size()));
    put_be(header + 4, code);
    put_be(header + 6, id);
    if (auto r = tls::write_all(stream, header); !r) return r;
    if (auto r = tls::write_all(stream, payload); !r) return r;
    if (auto r = stream.flush(); !r) return fail(Error::io(std::move(r.error())));
    return {};
}

std::uint16_t disconnect_reason(std::span<const std::uint8_t> payload) noexcept {
    if (payload.size() < 2) return 0xFFFF;
    return static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
}

std::string lossy_utf8(std::span<const std::uint8_t> bytes) { return tls::payload_text(bytes); }

}  // namespace corvexa::flatfiles
