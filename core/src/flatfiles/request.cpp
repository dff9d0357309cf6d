#include "corvexa/flatfiles/request.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "corvexa/flatfiles/scratch.hpp"
#include "corvexa/flatfiles/session.hpp"
#include "corvexa/flatfiles/unavailable_reason.hpp"
#include "corvexa/kvbe/time.hpp"
#include "corvexa/observability/log.hpp"
#include "corvexa/util/cancelled.hpp"
#include "corvexa/util/text.hpp"

namespace corvexa::flatfiles {

std::atomic<std::int64_t> NEXT_ID{1};

namespace {

bool stopped(const util::Stop& stop) noexcept { return stop.requested(); }

// Sleeps `d` in short slices so a stop request is seen promptly.
VoidResult backoff_wait(Duration d, const util::Stop& stop) {
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(d.to_chrono());
    while (Clock::now() < end) {
        if (stopped(stop)) return fail(util::cancelled_error());
        std::this_thread::sleep_for(std::min<Clock::duration>(end - Clock::now(), util::kStopSlice));
    }
    return {};
}

// A rejection's text goes into the error the caller sees and logs: the server's first
// kilobyte says why; a longer payload is cut (at a character's start) and its size given.
constexpr std::size_t kMaxRejectionText = 1024;

std::string rejection_text(std::span<const std::uint8_t> payload) {
    if (payload.size() <= kMaxRejectionText) return lossy_utf8(payload);
    std::size_t cut = kMaxRejectionText;
    while (cut > 0 && (payload[cut] & 0xC0) == 0x80) --cut;
    return fmt::format("{}... ({} bytes in all)", lossy_utf8(payload.first(cut)), payload.size());
}

Error truncated(std::uint64_t bytes) {
    return Error::FlatFilesUnavailable{FlatFilesUnavailableReason{FlatFilesUnavailableReason::Truncated{bytes}}};
}

}  // namespace

std::string build_flat_file_payload(std::int64_t id, SecType sec_type, ReqType req_type, std::string_view date) {
    return fmt::format("MSG_CODE=217&id={}&start_date={}&REQ={}&SEC={}&rth=true&ivl=0", id, date, req_code(req_type),
                       name(sec_type));
}

Result<StreamFrameClass> classify_stream_frame(const FlatFrame& frame, std::int64_t expected_id,
                                               std::uint64_t bytes_received) {
    switch (frame.code) {
        case code::NOTICE: return StreamFrameClass::Ignore;
        case code::REJECTED:
            return fail(Error::FlatFilesUnavailable{
                FlatFilesUnavailableReason{FlatFilesUnavailableReason::RequestRejected{rejection_text(frame.payload)}}});
        case code::DISCONNECTED: {
            const std::uint16_t reason = disconnect_reason(frame.payload);
            log::debug(kLogTarget, "FLAT_FILE stream ended with DISCONNECTED",
                       {{"request_id", std::int64_t{expected_id}}, {"reason_code", std::uint64_t{reason}}, {"bytes_received", bytes_received}});
            return fail(Error::FlatFilesUnavailable{FlatFilesUnavailableReason{FlatFilesUnavailableReason::AuthRejected{reason}}});
        }
        case code::FLAT_FILE:
        case code::FLAT_FILE_END:
            if (frame.id != expected_id)
                return fail(Error::config_internal(fmt::format("flatfiles: unexpected response id={} (expected {}) msg={}",
                                                               frame.id, expected_id, frame.code)));
            return frame.code == code::FLAT_FILE ? StreamFrameClass::Chunk : StreamFrameClass::End;
        default:
            return fail(Error::config_internal(fmt::format("flatfiles: unexpected msg={} during FLAT_FILE stream",
                                                           frame.code)));
    }
}

VoidResult validate_date(std::string_view date) {
    bool digits = date.size() == 8;
    for (char c : date) digits = digits && c >= '0' && c <= '9';
    if (!digits)
        return fail(Error::config_invalid("flatfiles.date",
                                          fmt::format("date {} must be YYYYMMDD digits", text::debug_quote(date))));
    std::int32_t value = 0;
    for (char c : date) value = value * 10 + (c - '0');
    if (!kvbe::time::is_valid_yyyymmdd(value))
        return fail(Error::config_invalid("flatfiles.date", fmt::format("date {} is not a valid Gregorian date",
                                                                        text::debug_quote(date))));
    return {};
}

VoidResult validate_request(SecType sec_type, ReqType req_type, std::string_view date) {
    if (auto r = validate_dataset(sec_type, req_type); !r) return r;
    return validate_date(date);
}

VoidResult validate_path(std::string_view path) {
    if (path.empty()) return fail(Error::config_invalid("flatfiles.path", "path must not be empty"));
    // The file system would see only the text before the NUL: another file.
    if (path.find('\0') != std::string_view::npos)
        return fail(Error::config_invalid("flatfiles.path",
                                          fmt::format("path {} holds a NUL character", text::debug_quote(path))));
    return {};
}

VoidResult prepare_destination(const std::string& target) {
    const std::filesystem::path parent = std::filesystem::path(target).parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return fail(Error::io(IoError::from_errno(ec.value())));
    }
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return fail(Error::io(IoError::from_errno(EISDIR)));
    // Whether the directory takes new files is known only by making one.
    ScratchGuard probe(scratch_name(target, ".tmp"));
    auto file = ScratchFile::create(probe.path(), 0);
    if (!file) return fail(std::move(file.error()));
    return {};
}

VoidResult validate_dataset(SecType sec_type, ReqType req_type) {
    const bool served = (sec_type == SecType::OPTION && (req_type == ReqType::EOD || req_type == ReqType::OPEN_INTEREST ||
                                                         req_type == ReqType::TRADE_QUOTE)) ||
                        (sec_type == SecType::STOCK && (req_type == ReqType::EOD || req_type == ReqType::TRADE_QUOTE));
    if (served) return {};
    return fail(Error::config_invalid("flatfiles.dataset", fmt::format("flat-file service does not serve {} {}",
                                                                       lower_name(sec_type), lower_name(req_type))));
}

Result<ExchangeStats> run_flat_file_exchange(tls::ByteStream& stream, std::int64_t id, SecType sec_type,
                                             ReqType req_type, std::string_view date,
                                             const config::FlatFilesConfig& settings,
                                             const std::function<VoidResult(std::span<const std::uint8_t>)>& sink,
                                             const util::Stop& stop) {
    const std::string request = build_flat_file_payload(id, sec_type, req_type, date);
    if (auto r = write_frame(stream,
                             std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(request.data()),
                                                           request.size()),
                             code::FLAT_FILE, id);
        !r)
        return fail(std::move(r.error()));
    const auto per_frame = std::chrono::seconds(std::min<std::uint64_t>(std::max<std::uint64_t>(settings.read_timeout_secs, 1), 1u << 30));
    ExchangeStats stats;
    // The read limit starts again with each frame that brings bytes of the file: notices
    // and empty chunks alone, however often they come, do not keep a stream going.
    auto deadline = Clock::now() + per_frame;
    while (true) {
        // A frame read takes what the stream holds even past the deadline, so the limit is
        // looked at here too: notices that keep coming back to back end at it.
        if (Clock::now() >= deadline) return fail(truncated(stats.bytes));
        auto frame = read_frame(stream, deadline, stop);
        if (!frame) {
            const auto* io = frame.error().get_if<Error::Io>();
            if (io != nullptr && io->error.kind == IoErrorKind::TimedOut) return fail(truncated(stats.bytes));
            if (io != nullptr && io->error.kind == IoErrorKind::UnexpectedEof && stats.bytes > 0)
                return fail(truncated(stats.bytes));
            return fail(std::move(frame.error()));
        }
        auto cls = classify_stream_frame(*frame, id, stats.bytes);
        if (!cls) return fail(std::move(cls.error()));
        if (*cls == StreamFrameClass::End) return stats;
        if (*cls == StreamFrameClass::Ignore) continue;
        if (auto r = sink(frame->payload); !r) return fail(std::move(r.error()));
        stats.bytes += frame->payload.size();
        stats.chunks += 1;
        if (!frame->payload.empty()) deadline = Clock::now() + per_frame;
    }
}

Result<std::string> run_one_attempt(const FetchContext& ctx, RefusedHosts& refused, SecType sec_type,
                                    ReqType req_type, std::string_view date, const std::string& target) {
    auto session = connect_and_login(ctx.credentials, ctx.settings, ctx.verifier, ctx.stop, refused);
    if (!session) return fail(std::move(session.error()));
    log::debug(kLogTarget, fmt::format("authed against ORVA legacy: bundle={}", session->bundle));
    const std::int64_t id = NEXT_ID.fetch_add(1);

    ScratchGuard guard(scratch_name(target, ".tmp"));
    auto file = ScratchFile::create(guard.path());
    if (!file) return fail(std::move(file.error()));
    bool file_failed = false;  // the scratch file's failure is this machine's, not the host's
    auto stats = run_flat_file_exchange(
        *session->stream, id, sec_type, req_type, date, ctx.settings,
        [&](std::span<const std::uint8_t> chunk) {
            auto r = file->write(chunk);
            file_failed = !r;
            return r;
        },
        ctx.stop);
    if (!stats && file_failed) return fail(std::move(stats.error()));
    if (!stats) return fail(naming_host(std::move(stats.error()), session->address));
    if (auto r = file->close(); !r) return fail(std::move(r.error()));
    if (stopped(ctx.stop)) return fail(util::cancelled_error());
    if (auto r = rename_over(guard.path(), target); !r) return fail(std::move(r.error()));
    guard.disarm();
    log::info(kLogTarget, fmt::format("FLAT_FILE_END id={} chunks={} bytes={} -> {}", id, stats->chunks, stats->bytes,
                                   target));
    return target;
}

Result<std::string> run_retry_loop(const FetchContext& ctx, const std::function<Result<std::string>()>& attempt) {
    const std::uint32_t max = std::max<std::uint32_t>(ctx.settings.max_attempts, 1);
    for (std::uint32_t n = 1;; ++n) {
        auto r = attempt();
        if (r) return r;
        if (n >= max || !error_is_transient(r.error())) return r;
        const Duration delay = ctx.settings.delay_for_attempt(n);
        log::warn(kLogTarget, "flatfile_request: transient failure, will retry",
                  {{"attempt", std::uint64_t{n}},
                   {"max_attempts", std::uint64_t{max}},
                   {"backoff_ms", std::uint64_t{delay.secs * 1000 + delay.nanos / 1'000'000}},
                   {"error", r.error().display()}});
        if (auto w = backoff_wait(delay, ctx.stop); !w) return fail(std::move(w.error()));
    }
}

Result<std::string> flatfile_request_raw_with_config(const FetchContext& ctx, SecType sec_type, ReqType req_type,
                                                     std::string_view date, const std::string& target) {
    if (auto r = validate_request(sec_type, req_type, date); !r) return fail(std::move(r.error()));
    if (auto r = validate_path(target); !r) return fail(std::move(r.error()));
    if (auto r = prepare_destination(target); !r) return fail(std::move(r.error()));
    RefusedHosts refused;
    return run_retry_loop(ctx, [&] { return run_one_attempt(ctx, refused, sec_type, req_type, date, target); });
}

}  // namespace corvexa::flatfiles
