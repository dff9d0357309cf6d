#include "corvexa/kesta/framing.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "corvexa/observability/log.hpp"
#include "kesta/deadline.hpp"

namespace corvexa::kesta {
namespace {

constexpr std::string_view kFramingTarget = "corvexa::kesta::framing";
using Clock = std::chrono::steady_clock;

bool is_timeout(const IoError& e) noexcept {
    return e.kind == IoErrorKind::WouldBlock || e.kind == IoErrorKind::TimedOut;
}

VoidResult write_frame(ByteStream& stream, std::uint8_t code, std::span<const std::uint8_t> payload) {
    if (payload.size() > kMaxFramePayload)
        return fail(Error::stream(StreamErrorKind::ProtocolError,
                                  fmt::format("frame payload too large: {} bytes (max {})", payload.size(),
                                              kMaxFramePayload)));
    // One write for the whole frame: a stream that must cut what it sends (a stop's close)
    // cuts between writes, so a frame never leaves in part.
    std::array<std::uint8_t, 2 + kMaxFramePayload> frame;
    frame[0] = static_cast<std::uint8_t>(payload.size());
    frame[1] = code;
    std::ranges::copy(payload, frame.begin() + 2);
    return tls::write_all(stream, std::span(frame).first(2 + payload.size()));
}

// The stall deadline of one phase of a frame read: armed at the first time-out after the
// last byte received, cleared by every byte.
class StallClock {
public:
    explicit StallClock(Duration limit) : limit_(limit) {}
    void progress() noexcept { armed_ = false; }
    // True when the stall limit has run out; otherwise the caller reads again.
    bool expired() {
        const auto now = Clock::now();
        if (!armed_) {
            deadline_ = deadline_after(now, limit_);
            armed_ = true;
        }
        return now >= deadline_;
    }
    std::uint64_t limit_ms() const noexcept { return limit_.as_millis_u64(); }

private:
    Duration limit_;
    Clock::time_point deadline_{};
    bool armed_ = false;
};

// The outcome of a whole frame with this code and payload length.
FrameRead frame_read(std::uint8_t code, std::size_t len) {
    if (auto known = kvbe::stream_msg_type_from_code(code)) return FrameRead{FrameRead::Kind::Frame, *known, len};
    log::debug(kFramingTarget, "skipping unknown KESTA message code",
               {{"code", std::uint64_t{code}}, {"payload_len", std::uint64_t{len}}});
    return FrameRead{FrameRead::Kind::Skipped, {}, len};
}

Error protocol_error(std::string message) { return Error::stream(StreamErrorKind::ProtocolError, std::move(message)); }

}  // namespace

VoidResult write_raw_frame(ByteStream& stream, std::uint8_t code, std::span<const std::uint8_t> payload) {
    if (auto r = write_frame(stream, code, payload); !r) return r;
    if (auto f = stream.flush(); !f) return fail(Error::io(std::move(f.error())));
    return {};
}

VoidResult write_raw_frame_no_flush(ByteStream& stream, std::uint8_t code, std::span<const std::uint8_t> payload) {
    return write_frame(stream, code, payload);
}

Result<FrameRead> read_frame_into_with_stall_timeout(ByteReader& reader, std::vector<std::uint8_t>& payload,
                                                     Duration stall_limit) {
    std::array<std::uint8_t, 2> header{};
    std::size_t got = 0;
    StallClock stall(stall_limit);
    while (got < header.size()) {
        auto n = reader.read(std::span(header).subspan(got));
        if (n && *n > 0) {
            got += *n;
            stall.progress();
            continue;
        }
        if (n || n.error().kind == IoErrorKind::UnexpectedEof) {
            if (got == 0) return FrameRead::closed();
            return fail(frame_cut_short(std::span(header).first(got), 0));
        }
        IoError& e = n.error();
        if (e.kind == IoErrorKind::Interrupted) continue;
        if (!is_timeout(e)) return fail(Error::io(std::move(e)));
        if (got == 0) return fail(Error::io(std::move(e)));
        if (stall.expired())
            return fail(protocol_error(
                fmt::format("mid-header read timeout after {} of 2 byte(s) without progress for {} ms: {}", got,
                            stall.limit_ms(), e.display())));
    }

    const std::size_t len = header[0];
    const std::uint8_t code = header[1];
    payload.clear();
    payload.resize(len, 0);
    got = 0;
    stall.progress();
    while (got < len) {
        auto n = reader.read(std::span(payload).subspan(got));
        if (n) {
            if (*n == 0) return fail(frame_cut_short(header, got));
            got += *n;
            stall.progress();
            continue;
        }
        IoError& e = n.error();
        if (e.kind == IoErrorKind::Interrupted) continue;
        if (!is_timeout(e)) return fail(Error::io(std::move(e)));
        if (stall.expired())
            return fail(protocol_error(
                fmt::format("mid-payload read timeout after {} of {} byte(s) without progress for {} ms: {}", got,
                            len, stall.limit_ms(), e.display())));
    }

    return frame_read(code, len);
}

Error frame_cut_short(std::span<const std::uint8_t> header, std::size_t payload_got) {
    if (header.size() < 2)
        return protocol_error(fmt::format("truncated KESTA header: got {} byte(s), expected 2", header.size()));
    return protocol_error(fmt::format("EOF mid-payload: got {} of {} bytes", payload_got, header[0]));
}

bool frame_buffered(const BufferedReader& reader) noexcept {
    const auto ahead = reader.peek();
    return ahead.size() >= 2 && ahead.size() - 2 >= ahead[0];
}

Result<FrameRead> read_frame_into_with_stall_timeout(BufferedReader& reader, std::vector<std::uint8_t>& payload,
                                                     Duration stall_limit) {
    if (!frame_buffered(reader))
        return read_frame_into_with_stall_timeout(static_cast<ByteReader&>(reader), payload, stall_limit);
    const auto ahead = reader.peek();
    const std::size_t len = ahead[0];
    const std::uint8_t code = ahead[1];
    payload.assign(ahead.begin() + 2, ahead.begin() + 2 + static_cast<std::ptrdiff_t>(len));
    reader.consume(2 + len);
    return frame_read(code, len);
}

std::expected<std::size_t, IoError> StoppableReader::read(std::span<std::uint8_t> buf) {
    if (wait_.is_over()) {
        refused_ = true;
        return std::unexpected(IoError::other("read refused: stopped or past its deadline"));
    }
    return inner_->read(buf);
}

}  // namespace corvexa::kesta
