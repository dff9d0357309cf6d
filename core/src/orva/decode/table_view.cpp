#include "corvexa/orva/decode/table_view.hpp"

#include <algorithm>
#include <limits>

#include "orva/proto/byte_readers.hpp"
#include "orva/proto/utf8.hpp"

namespace corvexa::orva::decode {

using Case = proto::DataValue::Case;

CellRef CellRef::of(const proto::DataValue& v) noexcept {
    CellRef c{};
    c.kind = v.which();
    switch (c.kind) {
        case Case::Text: {
            const auto& s = *std::get_if<std::string>(&v.data_type);
            c.text = s.data();
            // Texts reach us from messages capped well below 4 GiB; saturate rather than wrap.
            c.aux = static_cast<std::uint32_t>(std::min<std::size_t>(s.size(), std::numeric_limits<std::uint32_t>::max()));
            break;
        }
        case Case::Number: c.number = *std::get_if<std::int64_t>(&v.data_type); break;
        case Case::Price: {
            const auto& p = *std::get_if<proto::Price>(&v.data_type);
            c.number = p.value;
            c.aux = static_cast<std::uint32_t>(p.type);
            break;
        }
        case Case::Timestamp: c.number = std::get_if<proto::ZonedDateTime>(&v.data_type)->epoch_ms; break;
        case Case::Unset:
        case Case::Null: break;
    }
    return c;
}

namespace {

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

    bool done() const { return p == end; }

    [[gnu::always_inline]] bool varint(std::uint64_t& v) {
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
    // A length that fits what is left, and the body it covers.
    [[gnu::always_inline]] bool body(std::span<const std::uint8_t>& out) {
        std::uint64_t n = 0;
        if (!varint(n) || n > static_cast<std::uint64_t>(end - p)) return false;
        out = {p, static_cast<std::size_t>(n)};
        p += n;
        return true;
    }
    [[gnu::always_inline]] bool key(std::uint8_t k) {
        if (p == end || *p != k) return false;
        ++p;
        return true;
    }
};

bool utf8(std::span<const std::uint8_t> s) { return proto::detail::valid_utf8(s.data(), s.size()); }

// The two varint fields of a Price or ZonedDateTime body, each at most once, in order;
// an absent field reads as zero.
[[gnu::always_inline]] inline bool two_varints(std::span<const std::uint8_t> body, std::uint64_t& first,
                                               std::uint64_t& second) {
    Cursor r(body);
    first = second = 0;
    if (r.key(kFirstVarintKey) && !r.varint(first)) return false;
    if (r.key(kSecondVarintKey) && !r.varint(second)) return false;
    return r.done();
}

[[gnu::always_inline]] inline bool read_cell(std::span<const std::uint8_t> body, CellRef& c) {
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

// One row's cells into `cells` from index n on; false when not in the usual encoding.
[[gnu::always_inline]] inline bool read_row(std::span<const std::uint8_t> body, CellRef* cells, std::size_t& n) {
    Cursor row(body);
    std::span<const std::uint8_t> cell_body;
    while (!row.done()) {
        if (!row.key(kValueKey) || !row.body(cell_body) || !read_cell(cell_body, cells[n])) return false;
        ++n;
    }
    return true;
}

}  // namespace

void TableView::reset() {
    headers_.clear();
    rows_ = 0;
    lazy_ = false;
    bodies_.clear();
    row_start_.assign(1, 0);
    base_ = loaded_until_ = 0;
    broken_ = false;
    capture_.reset();
    captured_.clear();
}

CellRef* TableView::cell_buffer(std::size_t max_cells) const {
    if (max_cells > cell_capacity_) {
        cells_.reset();
        cells_ = std::make_unique_for_overwrite<CellRef[]>(max_cells);
        cell_capacity_ = max_cells;
    }
    return cells_.get();
}

TableView TableView::of(const proto::DataTable& table) {
    TableView v;
    v.headers_.reserve(table.headers.size());
    for (const auto& h : table.headers) v.headers_.emplace_back(h);
    std::size_t cells = 0;
    for (const auto& row : table.data_table) cells += row.values.size();
    CellRef* w = v.cell_buffer(cells);
    v.row_start_.reserve(table.data_table.size() + 1);
    std::size_t n = 0;
    for (const auto& row : table.data_table) {
        for (const auto& cell : row.values) w[n++] = CellRef::of(cell);
        v.row_start_.push_back(n);
    }
    v.rows_ = table.data_table.size();
    return v;
}

bool TableView::read_lazily(std::span<const std::uint8_t> bytes) {
    reset();
    lazy_ = true;
    Cursor r(bytes);
    std::span<const std::uint8_t> body;
    while (!r.done()) {
        const std::uint8_t key = *r.p++;
        if (!r.body(body)) return false;
        if (key == kRowKey) {
            bodies_.push_back(body);
        } else if (key == kHeaderKey && bodies_.empty()) {
            if (!utf8(body)) return false;
            headers_.emplace_back(reinterpret_cast<const char*>(body.data()), body.size());
        } else {
            return false;
        }
    }
    rows_ = bodies_.size();
    return true;
}

bool TableView::load_rows(std::size_t first, std::size_t count) const {
    count = std::min(count, rows_ - std::min(first, rows_));
    base_ = first;
    if (count == 0) {
        row_start_.assign(1, 0);
        return true;
    }
    // Every cell takes at least two bytes (its key and length) of the rows' bytes.
    const auto* begin = bodies_[first].data();
    const auto* end = bodies_[first + count - 1].data() + bodies_[first + count - 1].size();
    CellRef* cells = cell_buffer(static_cast<std::size_t>(end - begin) / 2 + 1);
    // Written through local pointers: stores of cells may not alias the members.
    row_start_.resize(count + 1);
    std::size_t* starts = row_start_.data();
    starts[0] = 0;
    const std::span<const std::uint8_t>* bodies = bodies_.data() + first;
    std::size_t n = 0;
    for (std::size_t k = 0; k < count; ++k) {
        if (!read_row(bodies[k], cells, n)) {
            broken_ = true;
            return false;
        }
        starts[k + 1] = n;
    }
    if (capture_)
        for (std::size_t i = first; i < first + count; ++i) captured_.push_back(text(i, *capture_));
    loaded_until_ = std::max(loaded_until_, first + count);
    return true;
}

void TableView::check_unloaded_rows() const {
    if (!lazy_ || broken_) return;
    CellRef scratch;
    for (std::size_t i = loaded_until_; i < rows_; ++i) {
        Cursor row(bodies_[i]);
        std::span<const std::uint8_t> cell_body;
        while (!row.done()) {
            if (!row.key(kValueKey) || !row.body(cell_body) || !read_cell(cell_body, scratch)) {
                broken_ = true;
                return;
            }
        }
    }
}

void TableView::capture_texts(std::size_t column) const {
    captured_.clear();
    if (lazy_) {
        capture_ = column;
        captured_.reserve(rows_);
        return;
    }
    captured_.reserve(rows_);
    for (std::size_t i = 0; i < rows_; ++i) captured_.push_back(text(i, column));
}

}  // namespace corvexa::orva::decode
