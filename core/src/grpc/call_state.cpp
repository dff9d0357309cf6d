#include "grpc/call_state.hpp"

#include "corvexa/util/int128.hpp"
#include "corvexa/util/text.hpp"

#include <fmt/format.h>

namespace corvexa::grpc::detail {

std::uint32_t code_for_http_status(std::uint32_t http_status) noexcept {
    switch (http_status) {
        case 400: return 13;  // INTERNAL
        case 401: return 16;  // UNAUTHENTICATED
        case 403: return 7;   // PERMISSION_DENIED
        case 404: return 12;  // UNIMPLEMENTED
        case 429: case 502: case 503: case 504: return 14;  // UNAVAILABLE
        default: return 2;    // UNKNOWN
    }
}

std::string percent_decode(std::string_view s) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);  // a stray '%' is kept as sent
        }
    }
    // The message becomes an exception's text: a broken sequence shows as U+FFFD rather
    // than making the whole status unreadable.
    return text::lossy_utf8(out);
}

std::optional<std::string> base64_decode(std::string_view s) {
    while (!s.empty() && s.back() == '=') s.remove_suffix(1);
    std::string out;
    out.reserve(s.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+' || c == '-') v = 62;
        else if (c == '/' || c == '_') v = 63;
        else return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    if (bits >= 6) return std::nullopt;  // a lone trailing character
    return out;
}

LayerStatus status_from_block(const Headers& block, std::uint32_t http_status) {
    LayerStatus st;
    st.metadata = block;
    const std::string* code_text = nullptr;
    for (const auto& [k, v] : block) {
        if (k == "grpc-status" && !code_text) code_text = &v;
        else if (k == "grpc-message" && st.message.empty()) st.message = percent_decode(v);
        else if (k == "grpc-status-details-bin" && st.details.empty()) st.details = base64_decode(v).value_or("");
    }
    if (!code_text) {
        if (http_status != 200 && http_status != 0) {
            st.code = code_for_http_status(http_status);
            st.message = fmt::format("HTTP status {} without a gRPC status", http_status);
        } else {
            st.code = 2;
            st.message = "response carried no grpc-status";
        }
        return st;
    }
    std::uint32_t code = 0;
    bool ok = !code_text->empty() && code_text->size() <= 9;
    for (char c : *code_text) {
        if (c < '0' || c > '9') ok = false;
        else code = code * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (!ok) {
        st.code = 2;
        st.message = fmt::format("invalid grpc-status {:?}", *code_text);
        return st;
    }
    st.code = code;
    return st;
}

std::string grpc_timeout_value(Duration d) {
    const auto ns = d.as_nanos();
    constexpr u128 kMax = 99'999'999;
    struct Unit { u128 ns; char c; };
    for (const Unit u : {Unit{1, 'n'}, Unit{1000, 'u'}, Unit{1'000'000, 'm'}, Unit{1'000'000'000, 'S'},
                         Unit{60'000'000'000ULL, 'M'}, Unit{3'600'000'000'000ULL, 'H'}}) {
        const auto v = (ns + u.ns - 1) / u.ns;  // rounded up, so the server never sees a shorter budget
        if (v <= kMax) return fmt::format("{}{}", static_cast<std::uint64_t>(v), u.c);
    }
    return "99999999H";
}

std::chrono::steady_clock::time_point expiry_after(Duration d) noexcept {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    const auto room = Clock::time_point::max() - now;
    const auto want = d.to_chrono();
    if (want >= room) return Clock::time_point::max();
    return now + std::chrono::duration_cast<Clock::duration>(want);
}

}  // namespace corvexa::grpc::detail
