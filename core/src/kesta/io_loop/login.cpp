#include "corvexa/kesta/login.hpp"

#include <chrono>
#include <iterator>

#include <fmt/format.h>

#include "corvexa/kesta/decode.hpp"
#include "corvexa/kesta/io_loop.hpp"
#include "corvexa/kesta/protocol/wire.hpp"
#include "corvexa/observability/log.hpp"
#include "corvexa/util/duration.hpp"
#include "corvexa/util/wait.hpp"
#include "kesta/deadline.hpp"

namespace corvexa::kesta {
namespace {

constexpr std::string_view kLoginTarget = "corvexa::kesta::io_loop::login";
using M = kvbe::StreamMsgType;
using Clock = std::chrono::steady_clock;

std::string_view frames_word(std::size_t n) noexcept { return n == 1 ? "frame" : "frames"; }

// The error a rejection is reported as.
Error rejection_error(kvbe::RemoveReason r) {
    using R = kvbe::RemoveReason;
    const auto name = kvbe::debug_name(r);
    if (r == R::InvalidCredentials || r == R::InvalidLoginValues || r == R::InvalidCredentialsNullUser) {
        log::warn(kIoLoopLogTarget,
                  "KESTA login failed. If your password contains special characters, try URL-encoding them.");
        return Error::auth(AuthErrorKind::InvalidCredentials, fmt::format("KESTA server rejected login: {}", name));
    }
    return Error::stream(r == R::TooManyRequests ? StreamErrorKind::TooManyRequests : StreamErrorKind::Disconnected,
                         fmt::format("server rejected login: {}", name));
}

// Milliseconds since `since`, as a duration to show.
Duration passed_since(Clock::time_point since) {
    return Duration::from_millis(
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count()));
}

// What a read that timed out before a frame tells: the login's limit and how long it and
// the silence since the last frame lasted, rather than the socket's would-block, which
// says neither.
std::string read_timed_out(Duration limit, Clock::time_point began, const HandshakeProgress& progress,
                           Clock::time_point last_frame) {
    std::string text =
        fmt::format("read timed out after {} (limit {})", format_duration(passed_since(began)), format_duration(limit));
    if (progress.frames > 0) fmt::format_to(std::back_inserter(text), ", {} after the last frame",
                                            format_duration(passed_since(last_frame)));
    return text;
}

}  // namespace

std::string HandshakeProgress::describe() const {
    if (frames == 0) return "sent no login response";
    if (!last) return fmt::format("answered with {} unrecognised {} but no METADATA", frames, frames_word(frames));
    return fmt::format("answered with {} {} but no METADATA (last: {})", frames, frames_word(frames),
                       kvbe::debug_name(*last));
}

Result<LoginOutcome> wait_for_login(ByteReader& stream, std::vector<StreamControl>& kept, Duration timeout,
                                    const util::Stop& stop) {
    const auto began = Clock::now();
    const auto deadline = deadline_after(began, timeout);
    auto last_frame = began;
    const std::uint64_t timeout_ms = timeout.as_millis_u64();
    HandshakeProgress progress;
    std::vector<std::uint8_t> payload;
    payload.reserve(kMaxFramePayload);
    // A server that keeps pinging instead of answering is read until the deadline, but
    // `kept` stops growing at kMaxKeptLoginFrames.
    bool dropping = false;
    const auto keep = [&](StreamControl event) {
        if (kept.size() < kMaxKeptLoginFrames) {
            kept.push_back(std::move(event));
        } else if (!dropping) {
            dropping = true;
            log::debug(kLoginTarget, "too many control frames before METADATA; dropping the rest",
                       {{"kept", std::uint64_t{kMaxKeptLoginFrames}}});
        }
    };

    const auto reworded = [&](IoErrorKind kind, const std::string& why) {
        return Error::io(IoError{kind, 0,
                                 fmt::format("the server accepted the connection and {} within {}ms: {}",
                                             progress.describe(), timeout_ms, why)});
    };
    const util::Wait wait(deadline, stop);
    // Past the deadline, inside a read that a socket time-out as long as the login's would
    // not have ended yet: with a stop, the socket's time-out is a slice of the login's, so the
    // read goes on until a frame comes (the deadline then ends the login, a time-out between
    // frames) or the server has been silent for the login's time-out since its last frame
    // (the read time-out). How long the read slices are then decides neither.
    bool reading_on = false;
    while (true) {
        const auto end = wait.over();
        if (end == util::Wait::End::Stopped)
            return fail(Error::stream(StreamErrorKind::Disconnected, "login aborted: client shutting down"));
        if (end == util::Wait::End::TimedOut && !reading_on)
            return fail(Error::stream(StreamErrorKind::Timeout,
                                      fmt::format("login handshake timed out after {}ms without METADATA: the server {}",
                                                  timeout_ms, progress.describe())));

        // A frame whose bytes keep trickling in never stalls; the reader itself ends it at
        // the deadline or the shutdown, which the loop's top then reports.
        const auto silent_until = deadline_after(last_frame, timeout);
        StoppableReader guarded(stream, stop, reading_on ? silent_until : deadline);
        auto read = read_frame_into_with_stall_timeout(guarded, payload, timeout);
        if (!read) {
            if (guarded.refused()) {
                if (reading_on && !stop.requested())
                    return fail(reworded(IoErrorKind::WouldBlock, read_timed_out(timeout, began, progress, last_frame)));
                continue;
            }
            if (auto* io = read.error().get_if<Error::Io>();
                io != nullptr && (io->error.kind == IoErrorKind::WouldBlock || io->error.kind == IoErrorKind::TimedOut)) {
                // A socket that wakes the wait more often than the time-out (the read slice)
                // lets the shutdown flag be read between frames: the wait goes on until the
                // deadline, and past it while the silence is shorter than the time-out.
                const auto now = Clock::now();
                if (stop.possible() && now < deadline) continue;
                if (stop.possible() && io->error.kind == IoErrorKind::WouldBlock && now < silent_until) {
                    reading_on = true;
                    continue;
                }
                // A time-out TCP itself reported (a keepalive that went unanswered) keeps
                // its own text: it tells of a dead connection, not of a silent server.
                return fail(reworded(io->error.kind, io->error.kind == IoErrorKind::WouldBlock
                                                         ? read_timed_out(timeout, began, progress, last_frame)
                                                         : io->error.display()));
            }
            return fail(std::move(read.error()));
        }
        reading_on = false;
        if (read->kind == FrameRead::Kind::Closed)
            return fail(Error::stream(StreamErrorKind::Disconnected, "connection closed during login handshake"));
        ++progress.frames;
        last_frame = Clock::now();
        if (read->kind == FrameRead::Kind::Skipped) continue;  // the reader logged it

        switch (read->code) {
            case M::Metadata: return LoginOutcome{LoginOutcome::Success{payload_text(payload)}};
            case M::Disconnected: return LoginOutcome{LoginOutcome::Rejected{parse_remove_reason(payload)}};
            case M::Error: {
                std::string message = payload_text(payload);
                log::warn(kLoginTarget, "server error during login", {{"message", message}});
                return fail(Error::stream(StreamErrorKind::ConnectionRefused,
                                          fmt::format("server error during login: {}", message)));
            }
            case M::Connected:
                log::debug(kLoginTarget, "KESTA CONNECTED frame received during handshake");
                keep(control::Connected{});
                break;
            case M::Ping: keep(control::Ping{payload}); break;
            case M::Reconnected:
                log::debug(kLoginTarget, "KESTA RECONNECTED frame received during handshake");
                keep(control::ReconnectedServer{});
                break;
            case M::Restart:
                log::debug(kLoginTarget, "KESTA RESTART frame received during handshake");
                keep(control::Restart{});
                break;
            default:
                log::trace(kLoginTarget, "ignoring frame during login handshake",
                           {{"code", std::uint64_t{static_cast<std::uint8_t>(read->code)}}});
                break;
        }
        progress.last = read->code;
    }
}

Error login_failure_error(LoginFailure failure, std::string_view server) {
    using Step = LoginFailure::Step;
    if (failure.step != Step::Write && failure.step != Step::Answer) return std::move(failure.error);
    // Only an I/O error's text is the operating system's, which names neither the server
    // nor the step; every other text of the answer's wait is the login's own and stays
    // whole, the reworded read time-out among them.
    auto* io = failure.error.get_if<Error::Io>();
    if (io == nullptr) return std::move(failure.error);
    if (failure.step == Step::Answer &&
        (io->error.kind == IoErrorKind::WouldBlock || io->error.kind == IoErrorKind::TimedOut))
        return std::move(failure.error);
    const std::string_view step =
        failure.step == Step::Write ? "while sending the credentials" : "while waiting for the login's answer";
    io->error.text = fmt::format("KESTA login at {} failed {}: {}", server, step, io->error.text);
    return std::move(failure.error);
}

std::expected<LoginAccepted, LoginFailure> log_in(ByteStream& stream, const LoginRequest& request) {
    using Step = LoginFailure::Step;
    {
        auto payload = protocol::build_login_payload(request.credentials);
        if (!payload) return std::unexpected(LoginFailure{Step::Payload, std::move(payload.error())});
        if (auto w = write_raw_frame(stream, static_cast<std::uint8_t>(M::Credentials), *payload); !w)
            return std::unexpected(LoginFailure{Step::Write, std::move(w.error())});
    }
    if (!request.announce_server.empty())
        log::debug(kIoLoopLogTarget, fmt::format("sent CREDENTIALS to {}", request.announce_server));
    LoginAccepted accepted;
    auto outcome = wait_for_login(stream, accepted.kept, request.timeout, request.stop);
    if (!outcome) return std::unexpected(LoginFailure{Step::Answer, std::move(outcome.error())});
    if (const auto* rejected = std::get_if<LoginOutcome::Rejected>(&outcome->v))
        return std::unexpected(LoginFailure{Step::Rejected, rejection_error(rejected->reason), rejected->reason});
    accepted.permissions = std::move(std::get<LoginOutcome::Success>(outcome->v).permissions);
    return accepted;
}

}  // namespace corvexa::kesta
