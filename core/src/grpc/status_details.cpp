// The two small messages read from the status details trailer: google.rpc.Status (only
// its `details` field) and google.rpc.RetryInfo. Both are decoded by hand; any malformed
// input yields "no hint", never an error.
#include <cstdint>
#include <optional>
#include <string_view>

#include "corvexa/grpc/failure.hpp"
#include "corvexa/grpc/status.hpp"
#include "corvexa/util/text.hpp"

namespace corvexa::grpc {

namespace {

constexpr int kMaxDepth = 100;

// A forward-only protobuf reader over one message's bytes.
class Reader {
public:
    explicit Reader(std::string_view b) : b_(b) {}
    bool done() const { return pos_ >= b_.size(); }

    bool varint(std::uint64_t& out) {
        out = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (pos_ >= b_.size()) return false;
            const auto byte = static_cast<std::uint8_t>(b_[pos_++]);
            if (shift == 63 && byte > 1) return false;
            out |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
            if (!(byte & 0x80)) return true;
        }
        return false;
    }
    bool key(std::uint32_t& field, std::uint32_t& wt) {
        std::uint64_t k = 0;
        if (!varint(k) || k > UINT32_MAX) return false;
        field = static_cast<std::uint32_t>(k >> 3);
        wt = static_cast<std::uint32_t>(k & 7);
        return field != 0;
    }
    bool bytes(std::string_view& out) {
        std::uint64_t n = 0;
        if (!varint(n) || n > b_.size() - pos_) return false;
        out = b_.substr(pos_, n);
        pos_ += n;
        return true;
    }
    // Skips a field of wire type `wt` (groups nest up to the depth limit).
    bool skip(std::uint32_t field, std::uint32_t wt, int depth) {
        std::uint64_t v = 0;
        std::string_view s;
        switch (wt) {
            case 0: return varint(v);
            case 1: return advance(8);
            case 2: return bytes(s);
            case 5: return advance(4);
            case 3: {
                if (depth >= kMaxDepth) return false;
                for (;;) {
                    std::uint32_t f = 0, w = 0;
                    if (!key(f, w)) return false;
                    if (w == 4) return f == field;
                    if (!skip(f, w, depth + 1)) return false;
                }
            }
            default: return false;  // an unmatched end-group, wire types 6 and 7
        }
    }

private:
    bool advance(std::size_t n) {
        if (n > b_.size() - pos_) return false;
        pos_ += n;
        return true;
    }
    std::string_view b_;
    std::size_t pos_ = 0;
};

struct RetryDelay {
    std::int64_t seconds = 0;
    std::int32_t nanos = 0;
};

// google.protobuf.Duration, merged into `d`.
bool decode_duration(std::string_view bytes, RetryDelay& d) {
    Reader r(bytes);
    while (!r.done()) {
        std::uint32_t f = 0, wt = 0;
        if (!r.key(f, wt)) return false;
        if ((f == 1 || f == 2) && wt == 0) {
            std::uint64_t v = 0;
            if (!r.varint(v)) return false;
            if (f == 1) d.seconds = static_cast<std::int64_t>(v);
            else d.nanos = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
        } else if (f == 1 || f == 2) {
            return false;  // a known field with the wrong wire type
        } else if (!r.skip(f, wt, 1)) {
            return false;
        }
    }
    return true;
}

// google.rpc.RetryInfo: the retry_delay (field 1), occurrences merged. False on a decode
// error; `present` tells whether the field occurred.
bool decode_retry_info(std::string_view bytes, RetryDelay& d, bool& present) {
    Reader r(bytes);
    while (!r.done()) {
        std::uint32_t f = 0, wt = 0;
        if (!r.key(f, wt)) return false;
        if (f == 1) {
            std::string_view body;
            if (wt != 2 || !r.bytes(body) || !decode_duration(body, d)) return false;
            present = true;
        } else if (!r.skip(f, wt, 1)) {
            return false;
        }
    }
    return true;
}

// google.protobuf.Any: type_url (1) and value (2); the last occurrence of each wins.
bool decode_any(std::string_view bytes, std::string_view& type_url, std::string_view& value) {
    Reader r(bytes);
    while (!r.done()) {
        std::uint32_t f = 0, wt = 0;
        if (!r.key(f, wt)) return false;
        if (f == 1 || f == 2) {
            std::string_view s;
            if (wt != 2 || !r.bytes(s)) return false;
            if (f == 1) {
                if (!text::is_valid_utf8(s)) return false;
                type_url = s;
            } else {
                value = s;
            }
        } else if (!r.skip(f, wt, 1)) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<Duration> decode_retry_hint(std::string_view details) {
    constexpr std::string_view kSuffix = "google.rpc.RetryInfo";
    if (details.empty()) return std::nullopt;
    // The whole google.rpc.Status must decode before any detail is looked at.
    std::vector<std::pair<std::string_view, std::string_view>> entries;
    Reader r(details);
    while (!r.done()) {
        std::uint32_t f = 0, wt = 0;
        if (!r.key(f, wt)) return std::nullopt;
        if (f == 3) {
            std::string_view any;
            std::string_view type_url, value;
            if (wt != 2 || !r.bytes(any) || !decode_any(any, type_url, value)) return std::nullopt;
            entries.emplace_back(type_url, value);
        } else if (!r.skip(f, wt, 1)) {
            return std::nullopt;
        }
    }
    for (const auto& [type_url, value] : entries) {
        if (!type_url.ends_with(kSuffix)) continue;
        RetryDelay d;
        bool present = false;
        if (!decode_retry_info(value, d, present) || !present) return std::nullopt;
        if (d.seconds < 0 || d.nanos < 0 || d.nanos >= 1'000'000'000) return std::nullopt;
        return Duration{static_cast<std::uint64_t>(d.seconds), static_cast<std::uint32_t>(d.nanos)};
    }
    return std::nullopt;
}

std::optional<std::uint16_t> parse_http_status_code(std::string_view value) {
    for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (!(b == '\t' || (b >= 0x20 && b <= 0x7e))) return std::nullopt;
    }
    const auto first = value.find_first_not_of(" \t");
    if (first == std::string_view::npos) return std::nullopt;
    value = value.substr(first, value.find_last_not_of(" \t") - first + 1);
    const auto n = text::parse_unsigned(value, UINT16_MAX);
    if (!n) return std::nullopt;
    return static_cast<std::uint16_t>(*n);
}

Status Status::from_grpc_status(const LayerStatus& s) {
    Status out;
    out.code = s.code;
    out.message = s.message;
    out.retry_after = decode_retry_hint(s.details);
    for (const auto& [key, value] : s.metadata) {
        if (key == "http_status_code") {
            out.http_status_code = parse_http_status_code(value);
            break;
        }
    }
    return out;
}

}  // namespace corvexa::grpc
