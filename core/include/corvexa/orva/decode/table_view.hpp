#pragma once
// A decoded DataTable seen without owning it: header names and cells borrowed from the
// bytes they were decoded from (or from a DataTable), every cell a 16-byte value in one
// flat array. The row decoders and the typed collection read tables through it, so a
// chunk's rows reach the records without a per-row or per-cell allocation.
//
// A view is valid while what it borrows lives: the DataTable it was made from, or the
// ChunkView that decoded it (see chunk_view.hpp).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <memory>
#include <type_traits>
#include <vector>

#include "corvexa/orva/proto/response.hpp"

namespace corvexa::orva::decode {

// One cell: its case and payload. Number and Timestamp keep their 64-bit value in
// `number`; Price its value there and its type in `aux`; Text a pointer and `aux` bytes.
// `CellRef{}` is an unset cell; the type stays trivial so buffers of it need no
// initialisation.
struct CellRef {
    using Case = proto::DataValue::Case;
    union {
        std::int64_t number;
        const char* text;
    };
    std::uint32_t aux;
    Case kind;

    static CellRef of(const proto::DataValue& v) noexcept;

    std::string_view text_view() const noexcept { return {text, aux}; }
    std::int32_t price_value() const noexcept { return static_cast<std::int32_t>(number); }
    std::int32_t price_type() const noexcept { return static_cast<std::int32_t>(aux); }
};
static_assert(sizeof(CellRef) == 16 && std::is_trivially_default_constructible_v<CellRef>);

class TableView {
public:
    // A view of `table`, which must outlive it.
    static TableView of(const proto::DataTable& table);

    std::span<const std::string_view> headers() const noexcept { return headers_; }
    std::size_t rows() const noexcept { return row_start_.size() - 1; }
    std::span<const CellRef> row(std::size_t i) const noexcept {
        return {cells_.get() + row_start_[i], row_start_[i + 1] - row_start_[i]};
    }
    // Row i's text at `column`: its Text cell, or none for any other cell or a short row.
    std::optional<std::string_view> text(std::size_t i, std::size_t column) const noexcept {
        const CellRef* c = cell(i, column);
        if (!c || c->kind != CellRef::Case::Text) return std::nullopt;
        return c->text_view();
    }
    // The cell of row i at `column`, or null when the row is too short.
    const CellRef* cell(std::size_t i, std::size_t column) const noexcept {
        const std::size_t at = row_start_[i] + column;
        return at < row_start_[i + 1] ? cells_.get() + at : nullptr;
    }

    // Building: clear(), then a cell buffer for at most `max_cells` cells, written in row
    // order, with end_row(count of cells written so far) after each row. Capacity is kept
    // across clear() so a reused view stops allocating once it has seen its largest table.
    void clear() noexcept {
        headers_.clear();
        row_start_.assign(1, 0);
    }
    CellRef* cell_buffer(std::size_t max_cells) {
        if (max_cells > cell_capacity_) {
            cells_.reset();
            cells_ = std::make_unique_for_overwrite<CellRef[]>(max_cells);
            cell_capacity_ = max_cells;
        }
        return cells_.get();
    }
    void end_row(std::size_t cells_so_far) { row_start_.push_back(cells_so_far); }
    void add_header(std::string_view h) { headers_.push_back(h); }
    // Reads the rows against another header list (which must outlive the view).
    void set_headers(std::span<const std::string> headers) {
        headers_.assign(headers.begin(), headers.end());
    }

private:
    std::vector<std::string_view> headers_;
    std::unique_ptr<CellRef[]> cells_;
    std::size_t cell_capacity_ = 0;
    std::vector<std::size_t> row_start_ = {0};  // row i's cells are [row_start_[i], row_start_[i + 1])
};

}  // namespace corvexa::orva::decode
