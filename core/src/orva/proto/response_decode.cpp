// Hand-written decoder for the answer-side messages. It forms the decode error texts
// itself, reads every cell in place inside its row, and refuses a known field that
// arrives with the wrong wire type.
//
// Nested bodies are read from the enclosing input, not from a window cut to their
// declared length: a field that runs past the end of its body is read whole and then
// reported as "delimited length exceeded".
#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "corvexa/orva/proto/response.hpp"
#include "corvexa/orva/proto/wire.hpp"
#include "corvexa/util/inlining.hpp"
#include "orva/proto/byte_readers.hpp"
#include "orva/proto/utf8.hpp"

namespace corvexa::orva::proto {

namespace {

using wire::WireType;

// Nesting budget of a top-level message: each nested message and each skipped group
// takes one level.
constexpr int kRecursionLimit = 100;

// Every message's own fields are at most two bytes long (key + shortest length), so a
// row of n bytes holds at most n / 2 cells.
constexpr std::size_t kMinCellBytes = 2;

std::string_view wire_type_name(WireType wt) noexcept {
    static constexpr std::array<std::string_view, 6> kNames = {
        "Varint", "SixtyFourBit", "LengthDelimited", "StartGroup", "EndGroup", "ThirtyTwoBit"};
    return kNames[static_cast<std::size_t>(wt)];
}

// Every helper returns false on failure, after recording the description; each
// enclosing field on the way out adds its (message, field) frame.
template <class Reader>
class Decoder {
public:
    explicit Decoder(Reader r) noexcept : r_(r) {}

    ProtoDecodeError take_error() { return std::move(err_); }

    // Top level: fields until the input ends; no length, no frame of its own.
    template <class Field>
    bool top_level(Field&& field) {
        while (r_.remaining() > 0) {
            std::uint32_t tag = 0;
            WireType wt = WireType::Varint;
            if (!key(tag, wt) || !field(tag, wt, kRecursionLimit)) return false;
        }
        return true;
    }

    bool response_field(ResponseData& m, std::uint32_t tag, WireType wt, int budget) {
        switch (tag) {
            case 1: return bytes(wt, m.compressed_data) || frame("ResponseData", "compressed_data");
            case 2: {
                auto& cd = m.compression_description ? *m.compression_description : m.compression_description.emplace();
                return message(wt, budget, no_prepare, [&](std::uint32_t t, WireType w, int b) {
                           return compression_field(cd, t, w, b);
                       }) ||
                       frame("ResponseData", "compression_description");
            }
            case 3: return int32(wt, m.original_size) || frame("ResponseData", "original_size");
            default: return skip(tag, wt, budget);
        }
    }

    bool table_field(DataTable& m, std::uint32_t tag, WireType wt, int budget) {
        switch (tag) {
            case 1:
                return string(wt, m.headers.emplace_back()) || frame("DataTable", "headers");
            case 2: {
                // Rows normally hold one cell per column; the previous row is the best
                // guess once there is one, the header count before that.
                const std::size_t hint = m.data_table.empty() ? m.headers.size() : m.data_table.back().values.size();
                auto& row = m.data_table.emplace_back();
                const auto prepare = [&](std::size_t len) { row.values.reserve(std::min(hint, len / kMinCellBytes)); };
                return message(wt, budget, prepare, [&](std::uint32_t t, WireType w, int b) {
                           return row_field(row, t, w, b);
                       }) ||
                       frame("DataTable", "data_table");
            }
            default: return skip(tag, wt, budget);
        }
    }

private:
    static constexpr auto no_prepare = [](std::size_t) {};

    // Failures are rare: their text is formed out of line so the hot helpers stay small
    // enough to inline into the field loops.
    [[gnu::cold, gnu::noinline]] bool fail(std::string description) {
        err_.description = std::move(description);
        return false;
    }
    [[gnu::cold, gnu::noinline]] bool fail(const char* description) { return fail(std::string(description)); }
    [[gnu::cold, gnu::noinline]] bool frame(std::string_view message, std::string_view field) {
        err_.trail.push_back({message, field});
        return false;
    }
    [[gnu::cold, gnu::noinline]] bool fail_wire_type(WireType actual, WireType expected) {
        std::string d = "invalid wire type: ";
        d.append(wire_type_name(actual)).append(" (expected ").append(wire_type_name(expected)).append(")");
        return fail(std::move(d));
    }
    [[gnu::cold, gnu::noinline]] bool fail_key(std::uint64_t k) {
        if (k > 0xFFFF'FFFFull) return fail("invalid key value: " + std::to_string(k));
        if ((k & 7) > 5) return fail("invalid wire type value: " + std::to_string(k & 7));
        return fail("invalid tag value: 0");
    }

    CORVEXA_ALWAYS_INLINE bool varint(std::uint64_t& v) { return r_.read_varint(v) || fail("invalid varint"); }

    CORVEXA_ALWAYS_INLINE bool key(std::uint32_t& tag, WireType& wt) {
        std::uint64_t k = 0;
        if (!varint(k)) return false;
        if (k > 0xFFFF'FFFFull || (k & 7) > 5 || k < 8) [[unlikely]]
            return fail_key(k);
        tag = static_cast<std::uint32_t>(k) >> 3;
        wt = static_cast<WireType>(k & 7);
        return true;
    }

    CORVEXA_ALWAYS_INLINE bool expect(WireType actual, WireType expected) {
        return actual == expected || fail_wire_type(actual, expected);
    }

    // A length that must fit in what is left of the input.
    CORVEXA_ALWAYS_INLINE bool length(std::size_t& n) {
        std::uint64_t len = 0;
        if (!varint(len)) return false;
        if (len > r_.remaining()) return fail("buffer underflow");
        n = static_cast<std::size_t>(len);
        return true;
    }

    CORVEXA_ALWAYS_INLINE bool int32(WireType wt, std::int32_t& out) {
        std::uint64_t v = 0;
        if (!expect(wt, WireType::Varint) || !varint(v)) return false;
        out = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
        return true;
    }

    CORVEXA_ALWAYS_INLINE bool int64(WireType wt, std::int64_t& out) {
        std::uint64_t v = 0;
        if (!expect(wt, WireType::Varint) || !varint(v)) return false;
        out = static_cast<std::int64_t>(v);
        return true;
    }

    bool bytes(WireType wt, MessageBytes& out) {
        std::size_t n = 0;
        if (!expect(wt, WireType::LengthDelimited) || !length(n)) return false;
        out.clear();
        r_.append_to(out, n);
        return true;
    }

    // Replaces `out`; only contiguous input carries strings.
    bool string(WireType wt, std::string& out) {
        std::size_t n = 0;
        if (!expect(wt, WireType::LengthDelimited) || !length(n)) return false;
        const std::uint8_t* p = r_.data();
        r_.advance(n);
        if (!detail::valid_utf8(p, n)) return fail("invalid string value: data is not UTF-8 encoded");
        out.assign(reinterpret_cast<const char*>(p), n);
        return true;
    }

    // A nested message merged into the value the caller holds. `prepare` sees the body
    // length once it is known to fit in the input.
    template <class Prepare, class Field>
    bool message(WireType wt, int budget, Prepare&& prepare, Field&& field) {
        if (!expect(wt, WireType::LengthDelimited)) return false;
        if (budget == 0) return fail("recursion limit reached");
        std::size_t len = 0;
        if (!length(len)) return false;
        prepare(len);
        const std::size_t limit = r_.remaining() - len;
        while (r_.remaining() > limit) {
            std::uint32_t tag = 0;
            WireType w = WireType::Varint;
            if (!key(tag, w) || !field(tag, w, budget - 1)) return false;
        }
        return r_.remaining() == limit || fail("delimited length exceeded");
    }

    // An unknown field, dropped. A group is skipped whole, one level deeper per group.
    bool skip(std::uint32_t tag, WireType wt, int budget) {
        if (budget == 0) return fail("recursion limit reached");
        std::uint64_t len = 0;
        switch (wt) {
            case WireType::Varint: {
                std::uint64_t ignored = 0;
                if (!varint(ignored)) return false;
                break;
            }
            case WireType::SixtyFourBit: len = 8; break;
            case WireType::ThirtyTwoBit: len = 4; break;
            case WireType::LengthDelimited:
                if (!varint(len)) return false;
                break;
            case WireType::StartGroup:
                for (;;) {
                    std::uint32_t inner_tag = 0;
                    WireType inner = WireType::Varint;
                    if (!key(inner_tag, inner)) return false;
                    if (inner == WireType::EndGroup) {
                        if (inner_tag != tag) return fail("unexpected end group tag");
                        break;
                    }
                    if (!skip(inner_tag, inner, budget - 1)) return false;
                }
                break;
            case WireType::EndGroup: return fail("unexpected end group tag");
        }
        if (len > r_.remaining()) return fail("buffer underflow");
        r_.advance(static_cast<std::size_t>(len));
        return true;
    }

    bool compression_field(CompressionDescription& m, std::uint32_t tag, WireType wt, int budget) {
        switch (tag) {
            case 1: return int32(wt, m.algo) || frame("CompressionDescription", "algo");
            case 2: return int32(wt, m.level) || frame("CompressionDescription", "level");
            default: return skip(tag, wt, budget);
        }
    }

    CORVEXA_FLATTEN bool row_field(DataValueList& m, std::uint32_t tag, WireType wt, int budget) {
        if (tag != 1) return skip(tag, wt, budget);
        auto& cell = m.values.emplace_back();
        return message(wt, budget, no_prepare, [&](std::uint32_t t, WireType w, int b) {
                   return cell_field(cell, t, w, b);
               }) ||
               frame("DataValueList", "values");
    }

    // The oneof: the case already held merges, another case starts from its defaults.
    // A failed read discards the whole message, so a case may be switched before its
    // value is read.
    template <class T>
    static T& hold(DataValue& cell) {
        if (auto* v = std::get_if<T>(&cell.data_type)) return *v;
        return cell.data_type.template emplace<T>();
    }

    CORVEXA_FLATTEN bool cell_field(DataValue& cell, std::uint32_t tag, WireType wt, int budget) {
        bool ok;
        switch (tag) {
            case 1: ok = string(wt, hold<std::string>(cell)); break;
            case 2: ok = int64(wt, hold<std::int64_t>(cell)); break;
            case 3: {
                auto& price = hold<Price>(cell);
                ok = message(wt, budget, no_prepare,
                             [&](std::uint32_t t, WireType w, int b) { return price_field(price, t, w, b); });
                break;
            }
            case 4: {
                auto& ts = hold<ZonedDateTime>(cell);
                ok = message(wt, budget, no_prepare,
                             [&](std::uint32_t t, WireType w, int b) { return timestamp_field(ts, t, w, b); });
                break;
            }
            case 5: ok = int32(wt, hold<DataValue::Null>(cell).value); break;
            default: return skip(tag, wt, budget);
        }
        return ok || frame("DataValue", "data_type");
    }

    bool price_field(Price& m, std::uint32_t tag, WireType wt, int budget) {
        switch (tag) {
            case 1: return int32(wt, m.value) || frame("Price", "value");
            case 2: return int32(wt, m.type) || frame("Price", "type");
            default: return skip(tag, wt, budget);
        }
    }

    bool timestamp_field(ZonedDateTime& m, std::uint32_t tag, WireType wt, int budget) {
        switch (tag) {
            case 1: return int64(wt, m.epoch_ms) || frame("ZonedDateTime", "epoch_ms");
            case 2: return int32(wt, m.zone) || frame("ZonedDateTime", "zone");
            default: return skip(tag, wt, budget);
        }
    }

    Reader r_;
    ProtoDecodeError err_;
};

template <class Reader>
DecodeResult<ResponseData> decode_response(Reader r) {
    Decoder<Reader> d(r);
    ResponseData m;
    if (!d.top_level([&](std::uint32_t t, WireType w, int b) { return d.response_field(m, t, w, b); }))
        return std::unexpected(d.take_error());
    return m;
}

}  // namespace

std::string ProtoDecodeError::display() const {
    std::string s = "failed to decode Protobuf message: ";
    for (const auto& f : trail) s.append(f.message).append(".").append(f.field).append(": ");
    return s.append(description);
}

DecodeResult<ResponseData> decode_response_data(std::span<const std::uint8_t> bytes) {
    return decode_response(detail::SpanReader(bytes));
}

DecodeResult<ResponseData> decode_response_data_pieces(std::span<const std::span<const std::uint8_t>> pieces) {
    return decode_response(detail::PiecesReader(pieces));
}

DecodeResult<DataTable> decode_data_table(std::span<const std::uint8_t> bytes) {
    Decoder<detail::SpanReader> d{detail::SpanReader(bytes)};
    DataTable m;
    if (!d.top_level([&](std::uint32_t t, WireType w, int b) { return d.table_field(m, t, w, b); }))
        return std::unexpected(d.take_error());
    return m;
}

}  // namespace corvexa::orva::proto
