#pragma once
// The fastest honest decode of an option quote chunk, the floor the library's chunk decode
// is held to: zstd into a buffer of the thread's own, then every cell read (its tag, the
// oneof, each varint, a text's length, a price turned into a double by the price rule) and
// each row's slots written once at the row's place.
//
// It leaves out only what these chunks do not need: bounds and type checks and error paths
// (the chunks are the bench's own and well formed), the collection, error texts. A floor may
// know the answer's shape: a table in the server's column layout is read in a sequence fixed
// at compile time, where the library finds its plan at run time; any other table column by
// column. Whatever the layout, every cell of every row is read in its order, and the rows
// written equal the library's in every field (tests/test_quote_floor.py).
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace quote_floor {

// The library's quote row, field for field, so that as many bytes are written and touched.
struct alignas(64) Row {
    std::int32_t ms_of_day = 0;
    std::int32_t bid_size = 0;
    std::optional<std::int32_t> bid_exchange;
    double bid = 0.0;
    std::optional<std::int32_t> bid_condition;
    std::int32_t ask_size = 0;
    std::optional<std::int32_t> ask_exchange;
    double ask = 0.0;
    std::optional<std::int32_t> ask_condition;
    std::int32_t date = 0;
    std::int32_t expiration = 0;
    double strike = 0.0;
    char32_t right = 0;
};

enum class Field : std::uint8_t {
    Skip, MsOfDay, BidSize, BidExchange, Bid, BidCondition, AskSize, AskExchange, Ask, AskCondition, Date,
    Expiration, Strike, Right
};

inline Field field_of(std::string_view h) {
    static constexpr std::pair<std::string_view, Field> names[] = {
        {"ms_of_day", Field::MsOfDay}, {"bid_size", Field::BidSize}, {"bid_exchange", Field::BidExchange},
        {"bid", Field::Bid}, {"bid_condition", Field::BidCondition}, {"ask_size", Field::AskSize},
        {"ask_exchange", Field::AskExchange}, {"ask", Field::Ask}, {"ask_condition", Field::AskCondition},
        {"date", Field::Date}, {"expiration", Field::Expiration}, {"strike", Field::Strike}, {"right", Field::Right}};
    for (const auto& [name, f] : names)
        if (name == h) return f;
    return Field::Skip;
}

// The columns of the server's answer to an option quote request: the contract first, then
// the quote, its price type and the date.
inline constexpr Field kServerLayout[] = {
    Field::Skip,         Field::Expiration, Field::Strike,      Field::Right, Field::MsOfDay,
    Field::BidSize,      Field::BidExchange, Field::Bid,        Field::BidCondition, Field::AskSize,
    Field::AskExchange,  Field::Ask,        Field::AskCondition, Field::Skip, Field::Date};

inline constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10};

// The price rule in doubles, as the library applies it (types 1-19; 0 is no price).
inline double price_f64(std::int32_t v, std::int32_t type) {
    if (type == 0) return 0.0;
    return type < 10 ? double(v) / kPow10[10 - type] : double(v) * kPow10[type - 10];
}

// A varint at `p`, which moves past it: most of a quote's are one byte, the rest up to five.
[[gnu::always_inline]] inline std::uint64_t varint(const std::uint8_t*& p) {
    std::uint64_t b = *p++;
    if (b < 0x80) [[likely]]
        return b;
    std::uint64_t v = b & 0x7F;
    for (int shift = 7;; shift += 7) {
        b = *p++;
        v |= (b & 0x7F) << shift;
        if (b < 0x80) return v;
    }
}

inline void skip(const std::uint8_t*& p, std::uint64_t key) {
    switch (key & 7) {
        case 0: varint(p); break;
        case 1: p += 8; break;
        case 2: { const std::uint64_t n = varint(p); p += n; break; }
        case 5: p += 4; break;
        default: break;
    }
}

// One cell read whole, whatever its field: what a field's slot is made of.
struct Cell {
    std::int64_t number = 0;
    std::int32_t price_value = 0;
    std::int32_t price_type = 0;
    std::uint32_t text_size = 0;
    char first = 0;
    bool null = false;
};

[[gnu::always_inline]] inline Cell read_cell(const std::uint8_t* p, const std::uint8_t* end) {
    Cell c;
    while (p < end) {
        const std::uint64_t key = *p++;  // the oneof's tags are single bytes
        switch (key) {
            case (2 << 3) | 0: c.number = std::int64_t(varint(p)); break;
            case (3 << 3) | 2: {
                const std::uint64_t n = varint(p);
                const std::uint8_t* price_end = p + n;
                while (p < price_end) {
                    const std::uint64_t k = *p++;
                    if (k == ((1 << 3) | 0)) c.price_value = std::int32_t(varint(p));
                    else if (k == ((2 << 3) | 0)) c.price_type = std::int32_t(varint(p));
                    else skip(p, k);
                }
                break;
            }
            case (1 << 3) | 2: {
                c.text_size = std::uint32_t(varint(p));
                c.first = c.text_size ? char(*p) : 0;
                p += c.text_size;
                break;
            }
            case (5 << 3) | 0: varint(p); c.null = true; break;
            default: skip(p, key);
        }
    }
    return c;
}

[[gnu::always_inline]] inline void store(Row& row, Field f, const Cell& c) {
    const auto i32 = std::int32_t(c.number);
    switch (f) {
        case Field::Skip: break;
        case Field::MsOfDay: row.ms_of_day = i32; break;
        case Field::BidSize: row.bid_size = i32; break;
        case Field::AskSize: row.ask_size = i32; break;
        case Field::Date: row.date = i32; break;
        case Field::Expiration: row.expiration = i32; break;
        case Field::BidExchange: if (!c.null) row.bid_exchange = i32; break;
        case Field::BidCondition: if (!c.null) row.bid_condition = i32; break;
        case Field::AskExchange: if (!c.null) row.ask_exchange = i32; break;
        case Field::AskCondition: if (!c.null) row.ask_condition = i32; break;
        case Field::Bid: row.bid = price_f64(c.price_value, c.price_type); break;
        case Field::Ask: row.ask = price_f64(c.price_value, c.price_type); break;
        case Field::Strike: row.strike = price_f64(c.price_value, c.price_type); break;
        case Field::Right: row.right = char32_t(static_cast<unsigned char>(c.first)); break;
    }
}

// One thread's decoder: its zstd context and table buffer, made before anything is timed
// (prepare()), as a decode thread's are before a pull's chunks arrive.
class Decoder {
public:
    Decoder() : dctx_(ZSTD_createDCtx()) {
        if (dctx_ == nullptr) {
            std::fprintf(stderr, "no zstd context\n");
            std::exit(1);
        }
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    Decoder(Decoder&& o) noexcept : dctx_(std::exchange(o.dctx_, nullptr)), table_(std::move(o.table_)) {}
    ~Decoder() { ZSTD_freeDCtx(dctx_); }

    // The buffer for tables of up to `bytes`, every page of it written.
    void prepare(std::size_t bytes) {
        table_.assign(bytes, 0);
    }

    // The table size a chunk announces (its original_size).
    static std::size_t announced(std::string_view chunk) {
        const std::uint8_t* p = reinterpret_cast<const std::uint8_t*>(chunk.data());
        const std::uint8_t* end = p + chunk.size();
        std::size_t original = chunk.size();
        while (p < end) {
            const std::uint64_t key = varint(p);
            if (key == ((3 << 3) | 0)) original = varint(p);
            else skip(p, key);
        }
        return original;
    }

    // The chunk's rows written from `out` (null: only counted); returns their count.
    std::size_t decode(std::string_view chunk, Row* out) {
        const std::uint8_t* p = reinterpret_cast<const std::uint8_t*>(chunk.data());
        const std::uint8_t* end = p + chunk.size();
        const std::uint8_t* data = nullptr;
        std::size_t data_size = 0;
        bool zstd = false;
        while (p < end) {
            const std::uint64_t key = varint(p);
            if (key == ((1 << 3) | 2)) {
                data_size = varint(p);
                data = p;
                p += data_size;
            } else if (key == ((2 << 3) | 2)) {
                const std::uint64_t n = varint(p);
                const std::uint8_t* cd_end = p + n;
                while (p < cd_end) {
                    const std::uint64_t k = varint(p);
                    if (k == ((1 << 3) | 0)) zstd = varint(p) == 1;
                    else skip(p, k);
                }
            } else {
                skip(p, key);
            }
        }
        std::size_t n = data_size;
        if (zstd) {
            n = ZSTD_decompressDCtx(dctx_, table_.data(), table_.size(), data, data_size);
            if (ZSTD_isError(n)) {
                std::fprintf(stderr, "zstd: %s (a table larger than the buffer prepared?)\n", ZSTD_getErrorName(n));
                std::exit(1);
            }
        } else if (n <= table_.size()) {
            std::memcpy(table_.data(), data, n);
        } else {
            std::fprintf(stderr, "a table of %zu bytes, larger than the buffer prepared\n", n);
            std::exit(1);
        }
        const std::uint8_t* t = table_.data();
        const std::uint8_t* t_end = t + n;
        fields_.clear();
        server_layout_ = false;
        std::size_t rows = 0;
        while (t < t_end) {
            const std::uint64_t key = varint(t);
            if (key == ((2 << 3) | 2)) {
                if (rows == 0)
                    server_layout_ = std::equal(fields_.begin(), fields_.end(), std::begin(kServerLayout),
                                                std::end(kServerLayout));
                const std::uint64_t size = varint(t);
                const std::uint8_t* r = t;
                t += size;
                if (out != nullptr) decode_row(r, t, out + rows);
                ++rows;
            } else if (key == ((1 << 3) | 2)) {
                const std::uint64_t size = varint(t);
                fields_.push_back(field_of({reinterpret_cast<const char*>(t), std::size_t(size)}));
                t += size;
            } else {
                skip(t, key);
            }
        }
        return rows;
    }

private:
    // Every cell of one row, each into its field; the row written at its place once. A
    // cell in its column's usual encoding is read straight from its bytes, its varint's
    // length known from the cell's; any other goes through read_cell.
    [[gnu::always_inline]] void decode_row(const std::uint8_t* p, const std::uint8_t* end, Row* place) const {
        Row row;
        if (server_layout_ && server_row(p, end, row, std::make_index_sequence<std::size(kServerLayout)>{})) [[likely]] {
            ::new (place) Row(row);
            return;
        }
        row = Row{};
        const Field* field = fields_.data();
        const Field* fields_end = field + fields_.size();
        while (p < end) {
            if (p[0] != ((1 << 3) | 2) || p[1] >= 0x80 || field == fields_end) [[unlikely]] {
                p = other_cell(p, row, field, fields_end);
                continue;
            }
            const std::size_t n = p[1];
            const std::uint8_t* c = p + 2;
            p = c + n;
            const Field f = *field++;
            switch (f) {
                case Field::MsOfDay: if (number(c, n, row.ms_of_day)) continue; break;
                case Field::BidSize: if (number(c, n, row.bid_size)) continue; break;
                case Field::AskSize: if (number(c, n, row.ask_size)) continue; break;
                case Field::Date: if (number(c, n, row.date)) continue; break;
                case Field::Expiration: if (number(c, n, row.expiration)) continue; break;
                case Field::BidExchange: if (number(c, n, row.bid_exchange)) continue; break;
                case Field::BidCondition: if (number(c, n, row.bid_condition)) continue; break;
                case Field::AskExchange: if (number(c, n, row.ask_exchange)) continue; break;
                case Field::AskCondition: if (number(c, n, row.ask_condition)) continue; break;
                case Field::Bid: if (price(c, n, row.bid)) continue; break;
                case Field::Ask: if (price(c, n, row.ask)) continue; break;
                case Field::Strike: if (price(c, n, row.strike)) continue; break;
                case Field::Right: if (right(c, n, row.right)) continue; break;
                case Field::Skip:
                    continue;  // its bytes are read as far as any skipped cell's: its length
            }
            other_case(row, f, c, p);
        }
        ::new (place) Row(row);
    }

    // The cell at `p` read the long way, into the next field; the position after it.
    [[gnu::noinline]] static const std::uint8_t* other_cell(const std::uint8_t* p, Row& row, const Field*& field,
                                                           const Field* fields_end) {
        const std::uint64_t key = varint(p);
        if (key != ((1 << 3) | 2)) {
            skip(p, key);
            return p;
        }
        const std::uint64_t n = varint(p);
        const std::uint8_t* cell_end = p + n;
        if (field < fields_end) store(row, *field++, read_cell(p, cell_end));
        return cell_end;
    }

    // A row of the server's layout, its cells read in a sequence fixed at compile time, each
    // in its usual encoding straight from its bytes and any other through read_cell; false
    // (`row` partly written) for a row of another shape.
    template <std::size_t... I>
    [[gnu::always_inline]] static bool server_row(const std::uint8_t* p, const std::uint8_t* end, Row& row,
                                                  std::index_sequence<I...>) {
        return (server_cell<kServerLayout[I]>(p, end, row) && ...) && p == end;
    }

    template <Field F>
    [[gnu::always_inline]] static bool server_cell(const std::uint8_t*& p, const std::uint8_t* end, Row& row) {
        if (p >= end || p[0] != ((1 << 3) | 2) || p[1] >= 0x80) [[unlikely]]
            return false;
        const std::size_t n = p[1];
        const std::uint8_t* c = p + 2;
        p = c + n;
        if (!usual_cell<F>(c, n, row)) [[unlikely]]
            other_case(row, F, c, p);
        return true;
    }

    [[gnu::noinline]] static void other_case(Row& row, Field f, const std::uint8_t* c, const std::uint8_t* end) {
        store(row, f, read_cell(c, end));
    }

    // The cell of `n` bytes at `c` into F's slot when in its usual encoding, else false.
    template <Field F>
    [[gnu::always_inline]] static bool usual_cell(const std::uint8_t* c, std::size_t n, Row& row) {
        if constexpr (F == Field::Skip) return true;
        else if constexpr (F == Field::MsOfDay) return number(c, n, row.ms_of_day);
        else if constexpr (F == Field::BidSize) return number(c, n, row.bid_size);
        else if constexpr (F == Field::AskSize) return number(c, n, row.ask_size);
        else if constexpr (F == Field::Date) return number(c, n, row.date);
        else if constexpr (F == Field::Expiration) return number(c, n, row.expiration);
        else if constexpr (F == Field::BidExchange) return number(c, n, row.bid_exchange);
        else if constexpr (F == Field::BidCondition) return number(c, n, row.bid_condition);
        else if constexpr (F == Field::AskExchange) return number(c, n, row.ask_exchange);
        else if constexpr (F == Field::AskCondition) return number(c, n, row.ask_condition);
        else if constexpr (F == Field::Bid) return price(c, n, row.bid);
        else if constexpr (F == Field::Ask) return price(c, n, row.ask);
        else if constexpr (F == Field::Strike) return price(c, n, row.strike);
        else return right(c, n, row.right);
    }

    [[gnu::always_inline]] static bool right(const std::uint8_t* c, std::size_t n, char32_t& out) {
        if (n < 2 || c[0] != ((1 << 3) | 2) || c[1] >= 0x80) [[unlikely]]
            return false;
        out = c[1] ? char32_t(c[2]) : 0;
        return true;
    }

    // A Number cell of `n` bytes at `c` into `out`; false when the cell is another kind.
    template <class Out>
    [[gnu::always_inline]] static bool number(const std::uint8_t* c, std::size_t n, Out& out) {
        if (n < 2 || c[0] != ((2 << 3) | 0)) [[unlikely]]
            return false;
        out = std::int32_t(known_varint(c + 1, n - 1));
        return true;
    }

    // A Price cell {value, type}, both set and the type one byte (1A len 08 value.. 10 type),
    // into `out` by the price rule; false for any other cell.
    [[gnu::always_inline]] static bool price(const std::uint8_t* c, std::size_t n, double& out) {
        if (n < 6 || c[0] != ((3 << 3) | 2) || c[1] != n - 2 || c[2] != ((1 << 3) | 0) || c[n - 2] != ((2 << 3) | 0) ||
            c[n - 1] >= 0x80) [[unlikely]]
            return false;
        out = price_f64(std::int32_t(known_varint(c + 3, n - 5)), c[n - 1]);
        return true;
    }

    // The varint that fills the `n` bytes at `p`.
    [[gnu::always_inline]] static std::uint64_t known_varint(const std::uint8_t* p, std::size_t n) {
        std::uint64_t v = 0;
        switch (n) {
            default:
                for (std::size_t i = n; i-- > 5;) v |= std::uint64_t(p[i] & 0x7F) << (7 * i);
                [[fallthrough]];
            case 5: v |= std::uint64_t(p[4] & 0x7F) << 28; [[fallthrough]];
            case 4: v |= std::uint64_t(p[3] & 0x7F) << 21; [[fallthrough]];
            case 3: v |= std::uint64_t(p[2] & 0x7F) << 14; [[fallthrough]];
            case 2: v |= std::uint64_t(p[1] & 0x7F) << 7; [[fallthrough]];
            case 1: v |= p[0] & 0x7F;
        }
        return v;
    }

    ZSTD_DCtx* dctx_ = nullptr;
    std::vector<std::uint8_t> table_;
    std::vector<Field> fields_;
    bool server_layout_ = false;  // the table's columns are kServerLayout
};

}  // namespace quote_floor
