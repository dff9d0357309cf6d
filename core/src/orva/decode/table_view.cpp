#include "corvexa/orva/decode/table_view.hpp"

#include <algorithm>
#include <limits>

#include "orva/decode/cell_wire.hpp"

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

using namespace cell_wire;

void TableView::reset() {
    headers_.clear();
    rows_ = 0;
    lazy_ = false;
    bytes_base_ = nullptr;
    bodies_.clear();
    row_start_.assign(1, 0);
    base_ = loaded_until_ = 0;
    broken_ = false;
    capture_.reset();
    captured_.clear();
}

CellRef* TableView::cell_buffer(std::size_t max_cells) {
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
    // Rows are placed by 32-bit offsets: a larger table is left to the full decoder.
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) return false;
    lazy_ = true;
    bytes_base_ = bytes.data();
    Cursor r(bytes);
    std::span<const std::uint8_t> body;
    while (!r.done()) {
        const std::uint8_t key = *r.p++;
        if (!r.body(body)) return false;
        if (key == kRowKey) {
            bodies_.push_back(
                {static_cast<std::uint32_t>(body.data() - bytes_base_), static_cast<std::uint32_t>(body.size())});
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

bool TableView::load_rows(std::size_t first, std::size_t count) {
    count = std::min(count, rows_ - std::min(first, rows_));
    base_ = first;
    if (count == 0) {
        row_start_.assign(1, 0);
        return true;
    }
    // Every cell takes at least two bytes (its key and length) of the rows' bytes.
    const RowBody& last = bodies_[first + count - 1];
    const std::size_t room = (std::size_t{last.at} + last.size - bodies_[first].at) / 2 + 1;
    CellRef* cells = cell_buffer(room);
    // Written through local pointers: stores of cells may not alias the members.
    row_start_.resize(count + 1);
    std::size_t* starts = row_start_.data();
    starts[0] = 0;
    const RowBodies bodies(bytes_base_, std::span(bodies_).subspan(first));
    std::size_t n = 0;
    for (std::size_t k = 0; k < count; ++k) {
        if (!read_row(bodies[k], cells, room, n)) {
            broken_ = true;
            return false;
        }
        starts[k + 1] = n;
    }
    if (capture_)
        for (std::size_t i = first; i < first + count; ++i) captured_.push(text(i, *capture_));
    loaded_until_ = std::max(loaded_until_, first + count);
    return true;
}

void TableView::finish_one_pass() noexcept { loaded_until_ = rows_; }

void TableView::check_unloaded_rows() {
    if (!lazy_ || broken_) return;
    CellRef scratch;
    const RowBodies bodies = row_bytes();
    for (std::size_t i = loaded_until_; i < rows_; ++i) {
        Cursor row(bodies[i]);
        std::span<const std::uint8_t> cell_body;
        while (!row.done()) {
            if (!row.key(kValueKey) || !row.body(cell_body) || !read_cell(cell_body, scratch)) {
                broken_ = true;
                return;
            }
        }
    }
}

void TableView::capture_texts(std::size_t column) {
    captured_.clear();
    if (lazy_) {
        capture_ = column;
        return;
    }
    for (std::size_t i = 0; i < rows_; ++i) captured_.push(text(i, column));
}

}  // namespace corvexa::orva::decode
