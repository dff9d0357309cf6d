// The debug form of Error: variant name and named fields, for diagnostics only.
#include <fmt/format.h>

#include "corvexa/error.hpp"
#include "corvexa/flatfiles/unavailable_reason.hpp"
#include "corvexa/kesta/subscription.hpp"
#include "corvexa/orva/shard_band.hpp"
#include "corvexa/util/text.hpp"
#include "util/overloaded.hpp"

namespace corvexa {

namespace {

using text::debug_quote;
using util::overloaded;

std::string_view debug_name(IoErrorKind k) noexcept {
    static constexpr std::string_view names[] = {
        "NotFound", "PermissionDenied", "ConnectionRefused", "ConnectionReset", "ConnectionAborted", "NotConnected",
        "AddrInUse", "AddrNotAvailable", "BrokenPipe", "AlreadyExists", "WouldBlock", "InvalidInput", "InvalidData",
        "TimedOut", "WriteZero", "Interrupted", "Unsupported", "UnexpectedEof", "OutOfMemory", "Other"};
    const auto i = static_cast<std::size_t>(k);
    return i < std::size(names) ? names[i] : "Other";
}

std::string_view debug_name(kesta::SubscriptionKind k) noexcept {
    static constexpr std::string_view names[] = {"Quote", "Trade", "OpenInterest", "FullTrades", "FullOpenInterest", "MarketValue"};
    const auto i = static_cast<std::size_t>(k);
    return i < std::size(names) ? names[i] : "Unknown";
}

template <class T, class F>
std::string optional_debug(const std::optional<T>& o, F&& f) {
    return o ? fmt::format("Some({})", f(*o)) : std::string("None");
}

std::string source_debug(const std::shared_ptr<const ErrorSource>& s) {
    return s ? fmt::format("Some({})", debug_quote(s->display())) : std::string("None");
}

std::string kind_debug(const ConfigErrorKind& k) {
    return std::visit(
        overloaded{
            [](const ConfigErrorKind::OutOfRange& e) {
                return fmt::format("OutOfRange {{ field: {}, value: {}, min: {}, max: {} }}", debug_quote(e.field),
                                   e.value, e.min, e.max);
            },
            [](const ConfigErrorKind::MissingField& e) { return fmt::format("MissingField({})", debug_quote(e.field)); },
            [](const ConfigErrorKind::InvalidValue& e) {
                return fmt::format("InvalidValue {{ field: {}, message: {} }}", debug_quote(e.field),
                                   debug_quote(e.message));
            },
            [](const ConfigErrorKind::Io& e) { return fmt::format("Io({})", debug_quote(e.text)); },
            [](const ConfigErrorKind::TomlParse& e) { return fmt::format("TomlParse({})", debug_quote(e.text)); },
            [](const ConfigErrorKind::Internal& e) { return fmt::format("Internal({})", debug_quote(e.text)); },
        },
        k.v);
}

std::string kind_debug(const DecodeErrorKind& k) {
    return std::visit(
        overloaded{
            [](const DecodeErrorKind::TruncatedRow& e) {
                return fmt::format("TruncatedRow {{ row_idx: {}, expected_columns: {}, actual_columns: {} }}",
                                   e.row_idx, e.expected_columns, e.actual_columns);
            },
            [](const DecodeErrorKind::ColumnTypeMismatch& e) {
                return fmt::format("ColumnTypeMismatch {{ row_idx: {}, column_name: {}, expected: {}, actual: {} }}",
                                   e.row_idx, debug_quote(e.column_name), debug_quote(e.expected),
                                   debug_quote(e.actual));
            },
            [](const DecodeErrorKind::Protobuf& e) { return fmt::format("Protobuf({})", debug_quote(e.text)); },
            [](const DecodeErrorKind::Codec& e) { return fmt::format("Codec({})", debug_quote(e.text)); },
            [](const DecodeErrorKind::Arrow& e) { return fmt::format("Arrow({})", debug_quote(e.text)); },
        },
        k.v);
}

std::string kind_debug(const DecompressErrorKind& k) {
    return std::visit(
        overloaded{
            [](const DecompressErrorKind::Zstd& e) { return fmt::format("Zstd({})", debug_quote(e.text)); },
            [](const DecompressErrorKind::UnknownAlgorithm& e) {
                return fmt::format("UnknownAlgorithm {{ algo: {} }}", e.algo);
            },
            [](const DecompressErrorKind::MessageTooLarge& e) {
                return fmt::format("MessageTooLarge {{ size: {}, max: {} }}", e.size, e.max);
            },
        },
        k.v);
}

std::string reason_debug(const flatfiles::FlatFilesUnavailableReason& r) {
    using R = flatfiles::FlatFilesUnavailableReason;
    std::string out = std::visit(
        overloaded{
            [](const R::AuthRejected& e) { return fmt::format("AuthRejected {{ remove_reason: {} }}", e.remove_reason); },
            [](const R::RequestRejected& e) { return fmt::format("RequestRejected({})", debug_quote(e.text)); },
            [](const R::Truncated& e) { return fmt::format("Truncated {{ bytes: {} }}", e.bytes); },
        },
        r.v);
    if (!r.host.empty()) out += fmt::format(", host: {}", debug_quote(r.host));
    return out;
}

std::string contract_debug(const kesta::Contract& c) {
    return fmt::format("Contract {{ symbol: {}, sec_type: {}, expiration: {}, strike: {}, right: {} }}",
                       debug_quote(c.symbol), kvbe::debug_name(c.sec_type),
                       optional_debug(c.expiration, [](std::int32_t e) { return fmt::format("{}", e); }),
                       optional_debug(c.strike, [](double s) { return text::format_f64(s); }),
                       optional_debug(c.right, [](char32_t r) {
                           std::string s;
                           text::append_utf8(s, r);
                           return fmt::format("'{}'", s);
                       }));
}

// Each band kind prints its own field names: Date { start_date, end_date, right }, Time { start_time, ... }.
std::string band_debug(const orva::ShardBand& b) {
    const bool date = b.kind == orva::ShardBand::Kind::Date;
    return fmt::format("{} {{ {}: {}, {}: {}, right: {} }}", date ? "Date" : "Time", date ? "start_date" : "start_time",
                       debug_quote(b.start), date ? "end_date" : "end_time", debug_quote(b.end),
                       optional_debug(b.right, [](const std::string& r) { return debug_quote(r); }));
}

template <class T, class F>
std::string list_debug(const std::vector<T>& items, F&& f) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += f(items[i]);
    }
    return out + "]";
}

}  // namespace

std::string orva::ShardBand::debug() const { return band_debug(*this); }

std::string Error::debug() const {
    return std::visit(
        overloaded{
            [](const Transport& e) {
                return fmt::format("Transport {{ kind: {}, message: {} }}", debug_name(e.kind), debug_quote(e.message));
            },
            [](const Grpc& e) {
                return fmt::format("Grpc {{ kind: {}, message: {}, retry_after: {}, http_status_code: {} }}",
                                   corvexa::display(e.kind), debug_quote(e.message),
                                   optional_debug(e.retry_after, [](Duration d) { return format_duration(d); }),
                                   optional_debug(e.http_status_code, [](std::uint16_t c) { return fmt::format("{}", c); }));
            },
            [](const Decompress& e) {
                return fmt::format("Decompress {{ kind: {}, message: {} }}", kind_debug(e.kind), debug_quote(e.message));
            },
            [](const Decode& e) {
                return fmt::format("Decode {{ kind: {}, message: {}, source: {} }}", kind_debug(e.kind),
                                   debug_quote(e.message), source_debug(e.source));
            },
            [](const Auth& e) {
                return fmt::format("Auth {{ kind: {}, message: {} }}", corvexa::display(e.kind), debug_quote(e.message));
            },
            [](const Stream& e) {
                return fmt::format("Stream {{ kind: {}, message: {} }}", corvexa::display(e.kind), debug_quote(e.message));
            },
            [](const Config& e) {
                return fmt::format("Config {{ kind: {}, message: {}, source: {} }}", kind_debug(e.kind),
                                   debug_quote(e.message), source_debug(e.source));
            },
            [](const Http& e) { return fmt::format("Http({})", debug_quote(e.error.text)); },
            [](const Io& e) {
                return fmt::format("Io {{ kind: {}, os_code: {}, text: {} }}", debug_name(e.error.kind), e.error.os_code,
                                   debug_quote(e.error.text));
            },
            [](const Tls& e) { return fmt::format("Tls({})", debug_quote(e.error.text)); },
            [](const Timeout& e) { return fmt::format("Timeout {{ duration_ms: {} }}", e.duration_ms); },
            [](const FlatFilesUnavailable& e) { return fmt::format("FlatFilesUnavailable({})", reason_debug(*e.reason)); },
            [](const PartialReconnect& e) {
                return fmt::format("PartialReconnect {{ failed: {} }}", list_debug(e.failed, [](const auto& f) {
                                       return fmt::format("({}, {})", debug_name(f.kind), contract_debug(f.contract));
                                   }));
            },
            [](const PartialShardFetch& e) {
                return fmt::format("PartialShardFetch {{ failed: {} }}", list_debug(e.failed, band_debug));
            },
            [](const HandlerReentrancy&) { return std::string("HandlerReentrancy"); },
            [](const OutOfMemory& e) { return fmt::format("OutOfMemory({})", debug_quote(e.message)); },
            [](const Internal& e) { return fmt::format("Internal({})", debug_quote(e.message)); },
        },
        v);
}

}  // namespace corvexa
