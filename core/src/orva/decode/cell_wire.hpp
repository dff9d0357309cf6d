#pragma once
// Reading a DataTable's rows straight from their canonical encoding: one bounds-checked
// cursor, a cell into a CellRef, a row into a run of them. A read that fails leaves
// whatever it wrote meaningless and says false; the caller then decodes the table in
// full, which names what is wrong.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "corvexa/orva/decode/table_view.hpp"
#include "corvexa/util/inlining.hpp"
#include "orva/proto/byte_readers.hpp"
#include "orva/proto/utf8.hpp"

namespace corvexa::orva::decode::cell_wire {

using Case = proto::DataValue::Case;

// Keys of the canonical encoding: (field << 3) | wire type, all one byte.
constexpr std::uint8_t kHeaderKey = 0x0A;  // DataTable.headers
constexpr std::uint8_t kRowKey = 0x12;     // DataTable.data_table
constexpr std::uint8_t kValueKey = 0x0A;   // DataValueList.values
constexpr std::uint8_t kTextKey = 0x0A, kNumberKey = 0x10, kPriceKey = 0x1A, kTimestampKey = 0x22, kNullKey = 0x28;
constexpr std::uint8_t kFirstVarintKey = 0x08, kSecondVarintKey = 0x10;  // Price and ZonedDateTime fields

// A forward cursor over one message body. Every read checks the bound; a failed read
// leaves the cursor where it was and returns false.
struct Cursor {
    const std::uint8_t* p;
    const std::uint8_t* end;

    explicit Cursor(std::span<const std::uint8_t> b) : p(b.data()), end(b.data() + b.size()) {}
    Cursor(const std::uint8_t* from, const std::uint8_t* to) : p(from), end(to) {}

    bool done() const { return p == end; }

    CORVEXA_ALWAYS_INLINE bool varint(std::uint64_t& v) {
        if (p != end && *p < 0x80) [[likely]] {
            v = *p++;
            return true;
        }
        // Inline for the common lengths; the same result and failures as the message
        // decoder's reader: at most ten bytes, nothing above 64 bits.
        const std::size_t avail = std::min<std::size_t>(static_cast<std::size_t>(end - p), proto::detail::kMaxVarintLen);
        std::uint64_t x = 0;
        for (std::size_t i = 0; i < avail; ++i) {
            bool ok = true;
            if (proto::detail::varint_step(x, i, p[i], ok)) {
                if (!ok) return false;
                v = x;
                p += i + 1;
                return true;
            }
        }
        return false;
    }
    // As varint(), with reads of three bytes or more out of line: for code that inlines
    // many reads, where copies of the loop would crowd the instruction cache.
    CORVEXA_ALWAYS_INLINE bool varint_short(std::uint64_t& v) {
        if (p != end && *p < 0x80) [[likely]] {
            v = *p++;
            return true;
        }
        if (end - p >= 2 && p[1] < 0x80) {
            v = (p[0] & 0x7Fu) | (std::uint64_t{p[1]} << 7);
            p += 2;
            return true;
        }
        return rest(v);
    }
    // As varint_short(), with reads of three to five bytes inline too: for a value, whose
    // length stays the same from row to row in most columns (a time of day, a price, a
    // date), so each length is a branch the processor predicts rather than a call.
    CORVEXA_ALWAYS_INLINE bool varint_value(std::uint64_t& v) {
        const std::ptrdiff_t avail = end - p;
        if (avail >= 1 && *p < 0x80) [[likely]] {
            v = *p++;
            return true;
        }
        if (avail >= 2) {
            const std::uint64_t b0 = p[0] & 0x7Fu, b1 = p[1];
            if (b1 < 0x80) {
                v = b0 | b1 << 7;
                p += 2;
                return true;
            }
            if (avail >= 3) {
                const std::uint64_t b2 = p[2];
                if (b2 < 0x80) {
                    v = b0 | (b1 & 0x7Fu) << 7 | b2 << 14;
                    p += 3;
                    return true;
                }
                if (avail >= 4) {
                    const std::uint64_t b3 = p[3];
                    if (b3 < 0x80) {
                        v = b0 | (b1 & 0x7Fu) << 7 | (b2 & 0x7Fu) << 14 | b3 << 21;
                        p += 4;
                        return true;
                    }
                    if (avail >= 5) {
                        const std::uint64_t b4 = p[4];
                        if (b4 < 0x80) {
                            v = b0 | (b1 & 0x7Fu) << 7 | (b2 & 0x7Fu) << 14 | (b3 & 0x7Fu) << 21 | b4 << 28;
                            p += 5;
                            return true;
                        }
                    }
                }
            }
        }
        return rest(v);
    }
    struct Varint {
        const std::uint8_t* next;  // null when the read failed
        std::uint64_t value;
    };
    // The varint at p read by varint_rest().
    CORVEXA_ALWAYS_INLINE bool rest(std::uint64_t& v) {
        const Varint r = varint_rest(p, end);
        if (!r.next) return false;
        v = r.value;
        p = r.next;
        return true;
    }
    // A varint of any length read out of line; the position is passed and returned by
    // value so that the caller's stays in a register.
    [[gnu::noinline]] static Varint varint_rest(const std::uint8_t* p, const std::uint8_t* end) {
        Cursor c(p, end);
        std::uint64_t v = 0;
        if (!c.varint(v)) return {nullptr, 0};
        return {c.p, v};
    }
    // A length that fits what is left, and the body it covers.
    CORVEXA_ALWAYS_INLINE bool body(std::span<const std::uint8_t>& out) {
        std::uint64_t n = 0;
        return varint(n) && take(n, out);
    }
    // As body(), its length read by varint_short().
    CORVEXA_ALWAYS_INLINE bool body_short(std::span<const std::uint8_t>& out) {
        std::uint64_t n = 0;
        return varint_short(n) && take(n, out);
    }
    CORVEXA_ALWAYS_INLINE bool take(std::uint64_t n, std::span<const std::uint8_t>& out) {
        if (n > static_cast<std::uint64_t>(end - p)) return false;
        out = {p, static_cast<std::size_t>(n)};
        p += n;
        return true;
    }
    CORVEXA_ALWAYS_INLINE bool key(std::uint8_t k) {
        if (p == end || *p != k) return false;
        ++p;
        return true;
    }
};

// Short ASCII texts (a right, a root symbol, an exchange code) are checked inline; any
// other text by the full validation.
CORVEXA_ALWAYS_INLINE inline bool utf8(std::span<const std::uint8_t> s) {
    if (s.size() <= 4) {
        unsigned bits = 0;
        for (const std::uint8_t b : s) bits |= b;
        if (bits < 0x80) return true;
    }
    return proto::detail::valid_utf8(s.data(), s.size());
}

// The two varint fields of a Price or ZonedDateTime body, each at most once, in order;
// an absent field reads as zero. `Inline` reads the first (a price's value) with
// varint_value() and the second (its type) with varint_short().
template <bool Inline = false>
CORVEXA_ALWAYS_INLINE inline bool two_varints(std::span<const std::uint8_t> body, std::uint64_t& first,
                                              std::uint64_t& second) {
    Cursor r(body);
    first = second = 0;
    if constexpr (Inline) {
        if (r.key(kFirstVarintKey) && !r.varint_value(first)) return false;
        if (r.key(kSecondVarintKey) && !r.varint_short(second)) return false;
    } else {
        if (r.key(kFirstVarintKey) && !r.varint(first)) return false;
        if (r.key(kSecondVarintKey) && !r.varint(second)) return false;
    }
    return r.done();
}

CORVEXA_ALWAYS_INLINE inline bool read_cell(std::span<const std::uint8_t> body, CellRef& c) {
    c = CellRef{};
    if (body.empty()) return true;  // no case set
    Cursor r(body);
    const std::uint8_t key = *r.p++;
    std::uint64_t v = 0, w = 0;
    std::span<const std::uint8_t> inner;
    // Tested in order of how often the server sends each case.
    if (key == kNumberKey) {
        if (!r.varint(v)) return false;
        c.kind = Case::Number;
        c.number = static_cast<std::int64_t>(v);
    } else if (key == kPriceKey) {
        if (!r.body(inner) || !two_varints(inner, v, w)) return false;
        c.kind = Case::Price;
        c.number = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
        c.aux = static_cast<std::uint32_t>(w);
    } else if (key == kTextKey) {
        if (!r.body(inner) || !utf8(inner) || inner.size() > std::numeric_limits<std::uint32_t>::max()) return false;
        c.kind = Case::Text;
        c.text = reinterpret_cast<const char*>(inner.data());
        c.aux = static_cast<std::uint32_t>(inner.size());
    } else if (key == kTimestampKey) {
        if (!r.body(inner) || !two_varints(inner, v, w)) return false;
        c.kind = Case::Timestamp;
        c.number = static_cast<std::int64_t>(v);
    } else if (key == kNullKey) {
        if (!r.varint(v)) return false;
        c.kind = Case::Null;
    } else {
        return false;
    }
    return r.done();  // a second field would merge or switch cases: not canonical
}

// The next cell of `row` when it is a value of case K, with nothing else in it: K's field
// read as read_cell reads it. False for any other cell, which read_cell then reads.
template <Case K>
CORVEXA_ALWAYS_INLINE inline bool read_cell_as(Cursor& row, CellRef& c) {
    std::span<const std::uint8_t> body;
    if (!row.key(kValueKey) || !row.body_short(body)) return false;
    Cursor r(body);
    std::uint64_t v = 0, w = 0;
    std::span<const std::uint8_t> inner;
    if constexpr (K == Case::Number) {
        if (!r.key(kNumberKey) || !r.varint_value(v)) return false;
        c.number = static_cast<std::int64_t>(v);
        c.aux = 0;
    } else if constexpr (K == Case::Price) {
        if (!r.key(kPriceKey) || !r.body_short(inner) || !two_varints<true>(inner, v, w)) return false;
        c.number = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
        c.aux = static_cast<std::uint32_t>(w);
    } else {
        static_assert(K == Case::Text);
        if (!r.key(kTextKey) || !r.body_short(inner) || !utf8(inner) || inner.size() > std::numeric_limits<std::uint32_t>::max())
            return false;
        c.text = reinterpret_cast<const char*>(inner.data());
        c.aux = static_cast<std::uint32_t>(inner.size());
    }
    c.kind = K;
    return r.done();
}

// The next cell of `row` checked as read_cell checks it, and its value dropped.
CORVEXA_ALWAYS_INLINE inline bool skip_cell(Cursor& row, CellRef& c) {
    std::span<const std::uint8_t> body;
    return row.key(kValueKey) && row.body(body) && read_cell(body, c);
}

// One row's cells into `cells` from index n on, where `cells` has room for `room`; false
// when the row is not in the usual encoding or has more cells than fit.
CORVEXA_ALWAYS_INLINE inline bool read_row(std::span<const std::uint8_t> body, CellRef* cells, std::size_t room,
                                           std::size_t& n) {
    Cursor row(body);
    std::span<const std::uint8_t> cell_body;
    // One moving pointer, no separate count: a count the loop keeps in memory puts a
    // store-to-load round trip on every cell.
    CellRef* at = cells + n;
    CellRef* const stop = cells + room;
    while (!row.done()) {
        if (at == stop || !row.key(kValueKey) || !row.body(cell_body) || !read_cell(cell_body, *at)) return false;
        ++at;
    }
    n = static_cast<std::size_t>(at - cells);
    return true;
}

}  // namespace corvexa::orva::decode::cell_wire
