#pragma once
// Fetching one whole-day file: validation of the dataset and date, the FLAT_FILE request
// and its answer frames, and the retry loop that lands the raw bytes at a target path.
//
// These calls block; they run on the runtime's blocking pool (see decoded.hpp for the
// awaitable forms). A set `stop` flag ends them at their next read, write or back-off
// slice with util::cancelled_error(), removing any scratch file first.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "corvexa/util/stop.hpp"
#include "corvexa/auth/credentials.hpp"
#include "corvexa/config/flatfiles.hpp"
#include "corvexa/error.hpp"
#include "corvexa/flatfiles/framing.hpp"
#include "corvexa/flatfiles/types.hpp"
#include "corvexa/tls/pinning.hpp"

namespace corvexa::flatfiles {

// Request ids of FLAT_FILE frames: one per attempt, unique within the process.
extern std::atomic<std::int64_t> NEXT_ID;

enum class StreamFrameClass : std::uint8_t { Chunk, Ignore, End };

std::string build_flat_file_payload(std::int64_t id, SecType sec_type, ReqType req_type, std::string_view date);

// One answer frame against the request's id; 101, 102, a foreign id and unknown codes fail.
Result<StreamFrameClass> classify_stream_frame(const FlatFrame& frame, std::int64_t expected_id,
                                               std::uint64_t bytes_received);

// Eight ASCII digits forming a Gregorian date of 1900..2100, else config_invalid on
// "flatfiles.date".
VoidResult validate_date(std::string_view date);
// One of the five datasets served, else config_invalid on "flatfiles.dataset".
VoidResult validate_dataset(SecType sec_type, ReqType req_type);
// validate_dataset, then validate_date.
VoidResult validate_request(SecType sec_type, ReqType req_type, std::string_view date);
// A target path: not empty and without a NUL character, else config_invalid on
// "flatfiles.path".
VoidResult validate_path(std::string_view path);
// What can be known of the target before anything is fetched: its directory exists
// (created when missing), the target is not a directory, and the directory takes a new
// file (one is created and removed). Error::Io otherwise.
VoidResult prepare_destination(const std::string& target);

struct ExchangeStats {
    std::uint64_t bytes = 0;
    std::uint32_t chunks = 0;
};

// Sends the request on a logged-in stream and hands every chunk to `sink` in order until
// FLAT_FILE_END. A server that brings no bytes of the file for read_timeout (silent, or
// sending only notices or empty chunks; the limit starts again with each frame of file
// bytes) or an end of stream after data is FlatFilesUnavailable StreamTruncated.
Result<ExchangeStats> run_flat_file_exchange(tls::ByteStream& stream, std::int64_t id, SecType sec_type,
                                             ReqType req_type, std::string_view date,
                                             const config::FlatFilesConfig& settings,
                                             const std::function<VoidResult(std::span<const std::uint8_t>)>& sink,
                                             const util::Stop& stop);

struct RefusedHosts;  // flatfiles/session.hpp

// What one request needs beyond its dataset: who logs in, where, and how the server is
// recognised.
struct FetchContext {
    const auth::Credentials& credentials;
    const config::FlatFilesConfig& settings;
    const tls::PinnedVerifier& verifier;
    const util::Stop& stop;
};

// One attempt: session (passing by the hosts `refused` holds, the request's earlier
// attempts' refusals), request, chunks into "{target}.{hex}.tmp", rename onto target. A
// failure of the host's names it (naming_host); one of the scratch file does not.
Result<std::string> run_one_attempt(const FetchContext& ctx, RefusedHosts& refused, SecType sec_type,
                                    ReqType req_type, std::string_view date, const std::string& target);

// Attempts until success, a non-transient failure or max(max_attempts, 1) attempts,
// waiting delay_for_attempt(n) after a transient failure n.
Result<std::string> run_retry_loop(const FetchContext& ctx,
                                   const std::function<Result<std::string>()>& attempt);

// Validates (dataset, date, then the target path), prepares the destination, then retries
// attempts. Returns the target path.
Result<std::string> flatfile_request_raw_with_config(const FetchContext& ctx, SecType sec_type, ReqType req_type,
                                                     std::string_view date, const std::string& target);

}  // namespace corvexa::flatfiles
