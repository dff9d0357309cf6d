#pragma once
// The one error type of the core library. Every fallible core operation returns
// Result<T>; lower-layer errors (channel, gRPC status, decoding, endpoint arguments,
// streaming) convert into it. Display texts are part of the library's external
// behaviour: the Python exceptions use them as their messages.
//
// This header sits at the bottom of the include graph: the payloads that other modules
// define (flat-file reasons, streaming subscriptions, shard bands) are only declared
// here, and the errors holding them are built, copied and destroyed in error.cpp.
#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "corvexa/util/duration.hpp"

namespace corvexa::flatfiles { struct FlatFilesUnavailableReason; }
namespace corvexa::kesta { struct FailedSubscription; }
namespace corvexa::orva { struct ShardBand; }

namespace corvexa {

enum class TransportErrorKind : std::uint8_t {
    Tcp, Tls, InvalidServerName, H2Handshake, H2Stream, H2StreamRefused, ConnectionClosed, InvalidPath,
};

enum class GrpcStatusKind : std::int32_t {
    Ok = 0, Cancelled = 1, Unknown = 2, InvalidArgument = 3, DeadlineExceeded = 4, NotFound = 5,
    AlreadyExists = 6, PermissionDenied = 7, ResourceExhausted = 8, FailedPrecondition = 9,
    Aborted = 10, OutOfRange = 11, Unimplemented = 12, Internal = 13, Unavailable = 14,
    DataLoss = 15, Unauthenticated = 16,
};

enum class AuthErrorKind : std::uint8_t { InvalidCredentials, NetworkError, ServerError, Timeout };

enum class StreamErrorKind : std::uint8_t {
    ConnectionRefused, Timeout, ProtocolError, Disconnected, TooManyRequests, ReentrantDrain,
};

// Why a live session refused a request it could not send: the ends a reconnect's teardown
// of that session brings about (kesta::session_refused builds each with its text) and the
// session's own end once it stopped reconnecting for good (kesta::reconnects_exhausted),
// known by kind so that no change of wording changes what a face tells its caller. None
// for every other stream error.
enum class SessionRefusal : std::uint8_t { None, ShutDown, IoThreadExited, NotAuthenticated, Exhausted };

struct ConfigErrorKind {
    struct OutOfRange { std::string field; std::int64_t value, min, max; };
    struct MissingField { std::string field; };
    struct InvalidValue { std::string field; std::string message; };
    struct Io { std::string text; };
    struct TomlParse { std::string text; };
    struct Internal { std::string text; };
    std::variant<OutOfRange, MissingField, InvalidValue, Io, TomlParse, Internal> v;
};

struct DecodeErrorKind {
    struct TruncatedRow { std::size_t row_idx, expected_columns, actual_columns; };
    struct ColumnTypeMismatch { std::size_t row_idx; std::string column_name, expected, actual; };
    struct Protobuf { std::string text; };
    struct Codec { std::string text; };
    struct Arrow { std::string text; };
    std::variant<TruncatedRow, ColumnTypeMismatch, Protobuf, Codec, Arrow> v;
};

struct DecompressErrorKind {
    struct Zstd { std::string text; };
    struct UnknownAlgorithm { std::int32_t algo; };
    struct MessageTooLarge { std::size_t size, max; };
    std::variant<Zstd, UnknownAlgorithm, MessageTooLarge> v;
};

// An underlying error kept whole behind a converted Error (for example the DecodeError
// behind a Decode error, or the I/O error of an unreadable file). Immutable and shared.
class ErrorSource {
public:
    virtual ~ErrorSource() = default;
    virtual std::string display() const = 0;
};

// Operating-system I/O error: its kind and text (the system's message, or ours).
enum class IoErrorKind : std::uint8_t {
    NotFound, PermissionDenied, ConnectionRefused, ConnectionReset, ConnectionAborted, NotConnected,
    AddrInUse, AddrNotAvailable, BrokenPipe, AlreadyExists, WouldBlock, InvalidInput, InvalidData,
    TimedOut, WriteZero, Interrupted, Unsupported, UnexpectedEof, OutOfMemory, Other,
};
struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    int os_code = 0;  // errno, 0 when the error did not come from the OS
    std::string text;
    static IoError from_errno(int err);
    static IoError other(std::string text) { return {IoErrorKind::Other, 0, std::move(text)}; }
    std::string display() const;  // the text, with " (os error N)" when os_code != 0
};

// Errors of the HTTPS client and the TLS layer, kept as their libraries describe them.
struct HttpError { std::string text; };
struct TlsError { std::string text; };

class Error {
public:
    struct Transport { TransportErrorKind kind; std::string message; };
    struct Grpc {
        GrpcStatusKind kind;
        std::string message;
        std::optional<Duration> retry_after;
        std::optional<std::uint16_t> http_status_code;
    };
    struct Decompress { DecompressErrorKind kind; std::string message; };
    struct Decode { DecodeErrorKind kind; std::string message; std::shared_ptr<const ErrorSource> source; };
    struct Auth { AuthErrorKind kind; std::string message; };
    struct Stream { StreamErrorKind kind; std::string message; SessionRefusal refusal = SessionRefusal::None; };
    struct Config { ConfigErrorKind kind; std::string message; std::shared_ptr<const ErrorSource> source; };
    struct Http { HttpError error; };
    struct Io { IoError error; };
    struct Tls { TlsError error; };
    // `cause`: the failure of the request's latest attempt before its deadline, when one
    // failed; the display text does not show it.
    struct Timeout { std::uint64_t duration_ms; std::shared_ptr<const Error> cause; };
    struct FlatFilesUnavailable {
        explicit FlatFilesUnavailable(flatfiles::FlatFilesUnavailableReason reason);
        std::shared_ptr<const flatfiles::FlatFilesUnavailableReason> reason;  // never null
    };
    struct PartialReconnect {
        PartialReconnect();
        explicit PartialReconnect(std::vector<kesta::FailedSubscription> failed);
        PartialReconnect(const PartialReconnect&);
        PartialReconnect(PartialReconnect&&) noexcept;
        PartialReconnect& operator=(const PartialReconnect&);
        PartialReconnect& operator=(PartialReconnect&&) noexcept;
        ~PartialReconnect();
        std::vector<kesta::FailedSubscription> failed;
    };
    struct PartialShardFetch {
        PartialShardFetch();
        explicit PartialShardFetch(std::vector<orva::ShardBand> failed);
        PartialShardFetch(const PartialShardFetch&);
        PartialShardFetch(PartialShardFetch&&) noexcept;
        PartialShardFetch& operator=(const PartialShardFetch&);
        PartialShardFetch& operator=(PartialShardFetch&&) noexcept;
        ~PartialShardFetch();
        std::vector<orva::ShardBand> failed;  // in band order
    };
    struct HandlerReentrancy {};
    // An allocation the call needed was refused; `message` names what could not be
    // allocated. The call fails, the process goes on.
    struct OutOfMemory { std::string message; };
    // An exception escaped code that runs the call (a task's coroutine, a job), or a
    // library the call needs is broken for the process (TLS left with no ciphers);
    // `message` names it.
    struct Internal { std::string message; };

    using Variant = std::variant<Transport, Grpc, Decompress, Decode, Auth, Stream, Config, Http, Io, Tls,
                                 Timeout, FlatFilesUnavailable, PartialReconnect, PartialShardFetch,
                                 HandlerReentrancy, OutOfMemory, Internal>;

    Variant v;

    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    Error(V&& value) : v(std::forward<V>(value)) {}  // NOLINT: implicit from a variant alternative

    // Constructors whose message repeats the kind's display text.
    static Error config_invalid(std::string_view field, std::string_view message);
    static Error config_missing(std::string_view field);
    static Error config_internal(std::string_view message);
    static Error config_out_of_range(std::string_view field, std::int64_t value, std::int64_t min,
                                     std::int64_t max);
    static Error decode_codec(std::string_view message);
    static Error decode_column_type_mismatch(std::size_t row_idx, std::string_view column_name,
                                             std::string_view expected, std::string_view actual);
    static Error decode_truncated_row(std::size_t row_idx, std::size_t expected_columns,
                                      std::size_t actual_columns);
    static Error decompress_message_too_large(std::size_t size, std::size_t max);
    static Error decompress_unknown_algorithm(std::int32_t algo);
    static Error auth(AuthErrorKind kind, std::string message) { return Auth{kind, std::move(message)}; }
    static Error stream(StreamErrorKind kind, std::string message) { return Stream{kind, std::move(message)}; }
    static Error io(IoError e) { return Io{std::move(e)}; }
    // "could not allocate 1.2 GB for 2,000,000 QuoteTick rows", then " " and `held_as` when
    // given ("as Arrow columns"): `bytes` as a size, `rows` with thousands separators.
    static Error out_of_memory(std::size_t bytes, std::size_t rows, std::string_view row_type,
                               std::string_view held_as = {});
    static Error timeout(std::uint64_t ms, std::shared_ptr<const Error> cause = nullptr) {
        return Timeout{ms, std::move(cause)};
    }

    // Conversion from a lower-layer error (ChannelError, Status, DecodeError,
    // EndpointError, StreamError): each declares `Error to_error(X)` beside its type,
    // found here by argument-dependent lookup. Consumes the error; cannot fail.
    template <class X>
        requires requires(X&& x) { { to_error(std::forward<X>(x)) } -> std::same_as<Error>; }
    static Error from(X&& x) {
        return to_error(std::forward<X>(x));
    }

    template <class V> bool is() const noexcept { return std::holds_alternative<V>(v); }
    template <class V> const V* get_if() const noexcept { return std::get_if<V>(&v); }
    template <class V> V* get_if() noexcept { return std::get_if<V>(&v); }
    std::size_t index() const noexcept { return v.index(); }

    // The gRPC retry hint, when this is a Grpc error that carries one.
    std::optional<Duration> retry_after() const noexcept;

    std::string display() const;  // the external text
    std::string debug() const;    // variant name and named fields, for diagnostics
};

template <class T>
using Result = std::expected<T, Error>;
using VoidResult = Result<void>;  // success or an Error

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

std::string_view display(TransportErrorKind k) noexcept;  // "tcp", "h2_stream_refused", ...
std::string_view debug_name(TransportErrorKind k) noexcept;  // "Tcp", "H2StreamRefused", ...
std::string_view display(GrpcStatusKind k) noexcept;
std::string_view display(AuthErrorKind k) noexcept;
std::string_view display(StreamErrorKind k) noexcept;
std::string display(const ConfigErrorKind& k);
std::string display(const DecodeErrorKind& k);
std::string display(const DecompressErrorKind& k);
// gRPC code to kind: 0..=16 map to themselves, anything else (read unsigned) to Unknown.
GrpcStatusKind grpc_kind_from_code(std::int32_t code) noexcept;

}  // namespace corvexa
