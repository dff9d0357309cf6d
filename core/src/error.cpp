#include "corvexa/error.hpp"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "corvexa/flatfiles/unavailable_reason.hpp"
#include "corvexa/kesta/subscription.hpp"
#include "corvexa/orva/shard_band.hpp"
#include "corvexa/util/text.hpp"
#include "util/overloaded.hpp"

namespace corvexa {

namespace {

// "512 B", "3.4 MB", "1.2 GB": decimal units, one decimal place above bytes.
std::string byte_size(std::size_t bytes) {
    constexpr std::array<std::string_view, 5> kUnits{"KB", "MB", "GB", "TB", "PB"};
    if (bytes < 1000) return fmt::format("{} B", bytes);
    double v = static_cast<double>(bytes) / 1000.0;
    std::size_t unit = 0;
    for (; v >= 999.95 && unit + 1 < kUnits.size(); ++unit) v /= 1000.0;
    return fmt::format("{:.1f} {}", v, kUnits[unit]);
}

// "2,000,000".
std::string grouped(std::size_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

using util::overloaded;

constexpr std::string_view kReentrancyText =
    "request issued inside a streaming delivery handler while the client's request pool is fully committed by "
    "the active pull; waiting would deadlock the stream. Spawn the request onto its own task, use a second "
    "client, or set shard_concurrency below the pool size";

constexpr std::size_t kMaxListedBands = 16;

std::string band_list(const std::vector<orva::ShardBand>& bands) {
    std::string out;
    const std::size_t shown = std::min(bands.size(), kMaxListedBands);
    for (std::size_t i = 0; i < shown; ++i) {
        if (i) out += ", ";
        out += bands[i].display();
    }
    if (bands.size() > kMaxListedBands) out += fmt::format(", and {} more", bands.size() - kMaxListedBands);
    return out;
}

}  // namespace

std::string_view display(TransportErrorKind k) noexcept {
    switch (k) {
        case TransportErrorKind::Tcp: return "tcp";
        case TransportErrorKind::Tls: return "tls";
        case TransportErrorKind::InvalidServerName: return "invalid_server_name";
        case TransportErrorKind::H2Handshake: return "h2_handshake";
        case TransportErrorKind::H2Stream: return "h2_stream";
        case TransportErrorKind::H2StreamRefused: return "h2_stream_refused";
        case TransportErrorKind::ConnectionClosed: return "connection_closed";
        case TransportErrorKind::InvalidPath: return "invalid_path";
    }
    return "unknown";
}

std::string_view debug_name(TransportErrorKind k) noexcept {
    switch (k) {
        case TransportErrorKind::Tcp: return "Tcp";
        case TransportErrorKind::Tls: return "Tls";
        case TransportErrorKind::InvalidServerName: return "InvalidServerName";
        case TransportErrorKind::H2Handshake: return "H2Handshake";
        case TransportErrorKind::H2Stream: return "H2Stream";
        case TransportErrorKind::H2StreamRefused: return "H2StreamRefused";
        case TransportErrorKind::ConnectionClosed: return "ConnectionClosed";
        case TransportErrorKind::InvalidPath: return "InvalidPath";
    }
    return "Unknown";
}

std::string_view display(GrpcStatusKind k) noexcept {
    static constexpr std::string_view names[] = {
        "Ok", "Cancelled", "Unknown", "InvalidArgument", "DeadlineExceeded", "NotFound", "AlreadyExists",
        "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted", "OutOfRange", "Unimplemented",
        "Internal", "Unavailable", "DataLoss", "Unauthenticated"};
    const auto i = static_cast<std::uint32_t>(k);
    return i < std::size(names) ? names[i] : "Unknown";
}

std::string_view display(AuthErrorKind k) noexcept {
    switch (k) {
        case AuthErrorKind::InvalidCredentials: return "InvalidCredentials";
        case AuthErrorKind::NetworkError: return "NetworkError";
        case AuthErrorKind::ServerError: return "ServerError";
        case AuthErrorKind::Timeout: return "Timeout";
    }
    return "Unknown";
}

std::string_view display(StreamErrorKind k) noexcept {
    switch (k) {
        case StreamErrorKind::ConnectionRefused: return "ConnectionRefused";
        case StreamErrorKind::Timeout: return "Timeout";
        case StreamErrorKind::ProtocolError: return "ProtocolError";
        case StreamErrorKind::Disconnected: return "Disconnected";
        case StreamErrorKind::TooManyRequests: return "TooManyRequests";
        case StreamErrorKind::ReentrantDrain: return "ReentrantDrain";
    }
    return "Unknown";
}

std::string display(const ConfigErrorKind& k) {
    return std::visit(
        overloaded{
            [](const ConfigErrorKind::OutOfRange& e) {
                return fmt::format("{}: value {} outside range [{}, {}]", e.field, e.value, e.min, e.max);
            },
            [](const ConfigErrorKind::MissingField& e) { return fmt::format("missing required field: {}", e.field); },
            [](const ConfigErrorKind::InvalidValue& e) { return fmt::format("{}: {}", e.field, e.message); },
            [](const ConfigErrorKind::Io& e) { return fmt::format("config file I/O: {}", e.text); },
            [](const ConfigErrorKind::TomlParse& e) { return fmt::format("TOML parse: {}", e.text); },
            [](const ConfigErrorKind::Internal& e) { return fmt::format("internal: {}", e.text); },
        },
        k.v);
}

std::string display(const DecodeErrorKind& k) {
    return std::visit(
        overloaded{
            [](const DecodeErrorKind::TruncatedRow& e) {
                return fmt::format("truncated row at index {}: expected {}, got {}", e.row_idx, e.expected_columns,
                                   e.actual_columns);
            },
            [](const DecodeErrorKind::ColumnTypeMismatch& e) {
                return fmt::format("type mismatch at row {} column {}: expected {}, got {}", e.row_idx,
                                   text::debug_quote(e.column_name), text::debug_quote(e.expected),
                                   text::debug_quote(e.actual));
            },
            [](const DecodeErrorKind::Protobuf& e) { return fmt::format("protobuf decode: {}", e.text); },
            [](const DecodeErrorKind::Codec& e) { return fmt::format("codec: {}", e.text); },
            [](const DecodeErrorKind::Arrow& e) { return fmt::format("arrow: {}", e.text); },
        },
        k.v);
}

std::string display(const DecompressErrorKind& k) {
    return std::visit(
        overloaded{
            [](const DecompressErrorKind::Zstd& e) { return fmt::format("zstd: {}", e.text); },
            [](const DecompressErrorKind::UnknownAlgorithm& e) { return fmt::format("unknown algorithm: {}", e.algo); },
            [](const DecompressErrorKind::MessageTooLarge& e) {
                return fmt::format("decompressed payload size {} exceeds max_message_size {}", e.size, e.max);
            },
        },
        k.v);
}

GrpcStatusKind grpc_kind_from_code(std::int32_t code) noexcept {
    const auto u = static_cast<std::uint32_t>(code);
    return u <= 16 ? static_cast<GrpcStatusKind>(u) : GrpcStatusKind::Unknown;
}

std::string IoError::display() const {
    return os_code != 0 ? fmt::format("{} (os error {})", text, os_code) : text;
}

IoError IoError::from_errno(int err) {
    IoErrorKind kind = IoErrorKind::Other;
    switch (err) {
        case ENOENT: kind = IoErrorKind::NotFound; break;
        case EACCES: case EPERM: kind = IoErrorKind::PermissionDenied; break;
        case ECONNREFUSED: kind = IoErrorKind::ConnectionRefused; break;
        case ECONNRESET: kind = IoErrorKind::ConnectionReset; break;
        case ECONNABORTED: kind = IoErrorKind::ConnectionAborted; break;
        case ENOTCONN: kind = IoErrorKind::NotConnected; break;
        case EADDRINUSE: kind = IoErrorKind::AddrInUse; break;
        case EADDRNOTAVAIL: kind = IoErrorKind::AddrNotAvailable; break;
        case EPIPE: kind = IoErrorKind::BrokenPipe; break;
        case EEXIST: kind = IoErrorKind::AlreadyExists; break;
        case EAGAIN: kind = IoErrorKind::WouldBlock; break;
        case EINVAL: kind = IoErrorKind::InvalidInput; break;
        case ETIMEDOUT: kind = IoErrorKind::TimedOut; break;
        case EINTR: kind = IoErrorKind::Interrupted; break;
        case ENOMEM: kind = IoErrorKind::OutOfMemory; break;
        default: break;
    }
    char buf[256];
    const char* msg = strerror_r(err, buf, sizeof buf);
    return IoError{kind, err, msg};
}

Error Error::config_invalid(std::string_view field, std::string_view message) {
    ConfigErrorKind kind{ConfigErrorKind::InvalidValue{std::string(field), std::string(message)}};
    std::string msg = corvexa::display(kind);
    return Config{std::move(kind), std::move(msg), nullptr};
}

Error Error::config_missing(std::string_view field) {
    ConfigErrorKind kind{ConfigErrorKind::MissingField{std::string(field)}};
    std::string msg = corvexa::display(kind);
    return Config{std::move(kind), std::move(msg), nullptr};
}

Error::FlatFilesUnavailable::FlatFilesUnavailable(flatfiles::FlatFilesUnavailableReason r)
    : reason(std::make_shared<const flatfiles::FlatFilesUnavailableReason>(std::move(r))) {}

Error::PartialReconnect::PartialReconnect() = default;
Error::PartialReconnect::PartialReconnect(std::vector<kesta::FailedSubscription> f) : failed(std::move(f)) {}
Error::PartialReconnect::PartialReconnect(const PartialReconnect&) = default;
Error::PartialReconnect::PartialReconnect(PartialReconnect&&) noexcept = default;
Error::PartialReconnect& Error::PartialReconnect::operator=(const PartialReconnect&) = default;
Error::PartialReconnect& Error::PartialReconnect::operator=(PartialReconnect&&) noexcept = default;
Error::PartialReconnect::~PartialReconnect() = default;

Error::PartialShardFetch::PartialShardFetch() = default;
Error::PartialShardFetch::PartialShardFetch(std::vector<orva::ShardBand> f) : failed(std::move(f)) {}
Error::PartialShardFetch::PartialShardFetch(const PartialShardFetch&) = default;
Error::PartialShardFetch::PartialShardFetch(PartialShardFetch&&) noexcept = default;
Error::PartialShardFetch& Error::PartialShardFetch::operator=(const PartialShardFetch&) = default;
Error::PartialShardFetch& Error::PartialShardFetch::operator=(PartialShardFetch&&) noexcept = default;
Error::PartialShardFetch::~PartialShardFetch() = default;

Error Error::out_of_memory(std::size_t bytes, std::size_t rows, std::string_view row_type, std::string_view held_as) {
    return OutOfMemory{fmt::format("could not allocate {} for {} {} rows{}{}", byte_size(bytes), grouped(rows), row_type,
                                   held_as.empty() ? "" : " ", held_as)};
}

Error Error::config_internal(std::string_view message) {
    return Config{ConfigErrorKind{ConfigErrorKind::Internal{std::string(message)}}, std::string(message), nullptr};
}

Error Error::config_out_of_range(std::string_view field, std::int64_t value, std::int64_t min, std::int64_t max) {
    ConfigErrorKind kind{ConfigErrorKind::OutOfRange{std::string(field), value, min, max}};
    std::string msg = corvexa::display(kind);
    return Config{std::move(kind), std::move(msg), nullptr};
}

Error Error::decode_codec(std::string_view message) {
    return Decode{DecodeErrorKind{DecodeErrorKind::Codec{std::string(message)}}, std::string(message), nullptr};
}

Error Error::decode_column_type_mismatch(std::size_t row_idx, std::string_view column_name, std::string_view expected,
                                         std::string_view actual) {
    DecodeErrorKind kind{DecodeErrorKind::ColumnTypeMismatch{row_idx, std::string(column_name), std::string(expected),
                                                             std::string(actual)}};
    std::string msg = corvexa::display(kind);
    return Decode{std::move(kind), std::move(msg), nullptr};
}

Error Error::decode_truncated_row(std::size_t row_idx, std::size_t expected_columns, std::size_t actual_columns) {
    DecodeErrorKind kind{DecodeErrorKind::TruncatedRow{row_idx, expected_columns, actual_columns}};
    std::string msg = corvexa::display(kind);
    return Decode{std::move(kind), std::move(msg), nullptr};
}

Error Error::decompress_message_too_large(std::size_t size, std::size_t max) {
    DecompressErrorKind kind{DecompressErrorKind::MessageTooLarge{size, max}};
    std::string msg = corvexa::display(kind);
    return Decompress{std::move(kind), std::move(msg)};
}

Error Error::decompress_unknown_algorithm(std::int32_t algo) {
    DecompressErrorKind kind{DecompressErrorKind::UnknownAlgorithm{algo}};
    std::string msg = corvexa::display(kind);
    return Decompress{std::move(kind), std::move(msg)};
}

std::optional<Duration> Error::retry_after() const noexcept {
    if (const auto* g = get_if<Grpc>()) return g->retry_after;
    return std::nullopt;
}

std::string Error::display() const {
    return std::visit(
        overloaded{
            [](const Transport& e) { return fmt::format("transport error ({}): {}", corvexa::display(e.kind), e.message); },
            [](const Grpc& e) { return fmt::format("gRPC status {}: {}", corvexa::display(e.kind), e.message); },
            [](const Decompress& e) {
                return fmt::format("decompression failed ({}): {}", corvexa::display(e.kind), e.message);
            },
            [](const Decode& e) { return fmt::format("decode failed ({}): {}", corvexa::display(e.kind), e.message); },
            [](const Auth& e) { return fmt::format("Authentication error ({}): {}", corvexa::display(e.kind), e.message); },
            [](const Stream& e) { return fmt::format("stream error ({}): {}", corvexa::display(e.kind), e.message); },
            [](const Config& e) {
                return fmt::format("configuration error ({}): {}", corvexa::display(e.kind), e.message);
            },
            [](const Http& e) { return fmt::format("HTTP error: {}", e.error.text); },
            [](const Io& e) { return fmt::format("IO error: {}", e.error.display()); },
            [](const Tls& e) { return fmt::format("TLS error: {}", e.error.text); },
            [](const Timeout& e) { return fmt::format("Request deadline exceeded after {} ms", e.duration_ms); },
            [](const FlatFilesUnavailable& e) { return fmt::format("FLATFILES unavailable: {}", e.reason->display()); },
            [](const PartialReconnect& e) {
                return fmt::format("partial reconnect: {} subscription(s) failed to restore", e.failed.size());
            },
            [](const PartialShardFetch& e) {
                return fmt::format("partial shard fetch: {} band window(s) failed; re-pull: {}", e.failed.size(),
                                   band_list(e.failed));
            },
            [](const HandlerReentrancy&) { return std::string(kReentrancyText); },
            [](const OutOfMemory& e) { return e.message; },
            [](const Internal& e) { return e.message; },
        },
        v);
}

}  // namespace corvexa
