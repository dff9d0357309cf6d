#pragma once
// Protocol Buffers encoding primitives for the request side. Queries are written in one
// pass into the growable request body after their length has been summed, so every
// writer has a matching length function.
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvexa::orva::wire {

using Buffer = std::vector<std::uint8_t>;

enum class WireType : std::uint8_t { Varint = 0, SixtyFourBit = 1, LengthDelimited = 2, StartGroup = 3, EndGroup = 4, ThirtyTwoBit = 5 };

constexpr std::size_t varint_size(std::uint64_t v) noexcept {
    return v == 0 ? 1 : (static_cast<std::size_t>(std::bit_width(v)) + 6) / 7;
}
inline void put_varint(Buffer& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}
inline void put_key(Buffer& out, std::uint32_t field, WireType wt) {
    put_varint(out, (static_cast<std::uint64_t>(field) << 3) | static_cast<std::uint8_t>(wt));
}
constexpr std::size_t key_size(std::uint32_t field) noexcept { return varint_size(static_cast<std::uint64_t>(field) << 3); }

// Length-delimited payload of `len` bytes under `field`: key + length + body.
constexpr std::size_t delimited_size(std::uint32_t field, std::size_t len) noexcept {
    return key_size(field) + varint_size(len) + len;
}
inline void put_bytes(Buffer& out, std::uint32_t field, std::string_view s) {
    put_key(out, field, WireType::LengthDelimited);
    put_varint(out, s.size());
    out.insert(out.end(), s.begin(), s.end());
}

// string: written only when non-empty.
constexpr std::size_t len_str(std::uint32_t f, std::string_view s) noexcept { return s.empty() ? 0 : delimited_size(f, s.size()); }
inline void put_str(Buffer& out, std::uint32_t f, std::string_view s) { if (!s.empty()) put_bytes(out, f, s); }

// optional string: written whenever present, also when empty.
inline std::size_t len_opt_str(std::uint32_t f, const std::optional<std::string>& s) noexcept { return s ? delimited_size(f, s->size()) : 0; }
inline void put_opt_str(Buffer& out, std::uint32_t f, const std::optional<std::string>& s) { if (s) put_bytes(out, f, *s); }

// repeated string: one occurrence per element, in order.
inline std::size_t len_rep_str(std::uint32_t f, const std::vector<std::string>& v) noexcept {
    std::size_t n = 0;
    for (const auto& s : v) n += delimited_size(f, s.size());
    return n;
}
inline void put_rep_str(Buffer& out, std::uint32_t f, const std::vector<std::string>& v) { for (const auto& s : v) put_bytes(out, f, s); }

// optional int32: sign-extended to 64 bits, so a negative value takes ten bytes.
inline std::size_t len_opt_i32(std::uint32_t f, const std::optional<std::int32_t>& v) noexcept {
    return v ? key_size(f) + varint_size(static_cast<std::uint64_t>(static_cast<std::int64_t>(*v))) : 0;
}
inline void put_opt_i32(Buffer& out, std::uint32_t f, const std::optional<std::int32_t>& v) {
    if (!v) return;
    put_key(out, f, WireType::Varint);
    put_varint(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(*v)));
}

// optional double: eight bytes, little-endian IEEE 754.
inline std::size_t len_opt_f64(std::uint32_t f, const std::optional<double>& v) noexcept { return v ? key_size(f) + 8 : 0; }
inline void put_opt_f64(Buffer& out, std::uint32_t f, const std::optional<double>& v) {
    if (!v) return;
    put_key(out, f, WireType::SixtyFourBit);
    const auto bits = std::bit_cast<std::uint64_t>(*v);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

// optional bool: one byte 0 or 1.
inline std::size_t len_opt_bool(std::uint32_t f, const std::optional<bool>& v) noexcept { return v ? key_size(f) + 1 : 0; }
inline void put_opt_bool(Buffer& out, std::uint32_t f, const std::optional<bool>& v) {
    if (!v) return;
    put_key(out, f, WireType::Varint);
    out.push_back(*v ? 1 : 0);
}

// optional nested message M (with encoded_len() and encode_raw(Buffer&)).
template <class M>
std::size_t len_opt_msg(std::uint32_t f, const std::optional<M>& m) noexcept { return m ? delimited_size(f, m->encoded_len()) : 0; }
template <class M>
void put_opt_msg(Buffer& out, std::uint32_t f, const std::optional<M>& m) {
    if (!m) return;
    put_key(out, f, WireType::LengthDelimited);
    put_varint(out, m->encoded_len());
    m->encode_raw(out);
}

}  // namespace corvexa::orva::wire
