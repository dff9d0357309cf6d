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

#include "corvexa/orva/decode/text_runs.hpp"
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
    // The text of `c` when it is a Text cell; none for any other cell or no cell.
    static std::optional<std::string_view> text_of(const CellRef* c) noexcept {
        if (!c || c->kind != Case::Text) return std::nullopt;
        return c->text_view();
    }
    std::int32_t price_value() const noexcept { return static_cast<std::int32_t>(number); }
    std::int32_t price_type() const noexcept { return static_cast<std::int32_t>(aux); }
};
static_assert(sizeof(CellRef) == 16 && std::is_trivially_default_constructible_v<CellRef>);

// Where a lazily read row's encoded cells lie within its table's encoding: 8 bytes a row,
// half of a span's, since a decode thread holds one for each row of the chunk it reads.
struct RowBody {
    std::uint32_t at;
    std::uint32_t size;
};

// A lazily read table's rows' encoded cells, row by row.
class RowBodies {
public:
    RowBodies(const std::uint8_t* base, std::span<const RowBody> rows) noexcept : base_(base), rows_(rows) {}
    std::size_t size() const noexcept { return rows_.size(); }
    std::span<const std::uint8_t> operator[](std::size_t i) const noexcept {
        return {base_ + rows_[i].at, rows_[i].size};
    }

private:
    const std::uint8_t* base_;
    std::span<const RowBody> rows_;
};

// Rows are numbered 0..rows() in the table. A view made from a DataTable holds every row;
// a view that read an encoded table (`read_lazily`) holds the rows of the last load().
// Row decoders call load() for each block of rows before reading it, so a chunk's cells
// are read into a cache-sized buffer just before they are used.
class TableView {
public:
    // A view of `table`, which must outlive it.
    static TableView of(const proto::DataTable& table);

    // Takes the headers and row boundaries of a DataTable encoding that `bytes` (which
    // must outlive the view) holds; the cells are read by load(). False when the encoding
    // is not the usual one (headers before rows, known fields only): the caller then uses
    // the full decoder.
    bool read_lazily(std::span<const std::uint8_t> bytes);

    std::span<const std::string_view> headers() const noexcept { return headers_; }
    std::size_t rows() const noexcept { return rows_; }

    // Makes rows [first, first + count) readable (a whole view has them already). False
    // when their encoding needs the full decoder: see needs_full_decode().
    bool load(std::size_t first, std::size_t count) {
        return !lazy_ || (!broken_ && load_rows(first, count));
    }
    // After a decoder failed: checks the rows no load() reached, so that a malformed row
    // anywhere is reported as the table's decode error rather than a later cell error.
    void check_unloaded_rows();
    // Whether some part of the encoding needs the full decoder.
    bool needs_full_decode() const noexcept { return broken_; }

    // Row i's text at `column`: its Text cell, or none for any other cell or a short row.
    std::optional<std::string_view> text(std::size_t i, std::size_t column) const noexcept {
        return CellRef::text_of(cell(i, column));
    }
    // The cell of row i at `column`, or null when the row is too short. Row i must be
    // loaded.
    const CellRef* cell(std::size_t i, std::size_t column) const noexcept {
        const std::size_t r = i - base_;
        const std::size_t at = row_start_[r] + column;
        return at < row_start_[r + 1] ? cells_.get() + at : nullptr;
    }
    std::span<const CellRef> row(std::size_t i) const noexcept {
        const std::size_t r = i - base_;
        return {cells_.get() + row_start_[r], row_start_[r + 1] - row_start_[r]};
    }

    // Every row's text at `column`, as text(): gathered now for a whole view, during the
    // loads for a lazy one. Read them with captured_texts() once every row was loaded.
    void capture_texts(std::size_t column);
    const TextRuns& captured_texts() const noexcept { return captured_; }

    // For a decoder that reads a lazy view's rows itself, straight from their bytes, in
    // one pass: each row's encoded cells (empty for a whole view), the column whose texts
    // are captured, and the end of such a pass over every row, with the texts it
    // captured. A pass that stops early calls nothing, and load() still works as before.
    RowBodies row_bytes() const noexcept { return {bytes_base_, bodies_}; }
    bool readable_in_one_pass() const noexcept { return lazy_ && !broken_; }
    std::optional<std::size_t> capture_column() const noexcept { return capture_; }
    // Where such a pass puts the texts it captures, one per row: the view's own, so its
    // room is kept from one table to the next. A pass that stops early empties it.
    TextRuns& capture_buffer() noexcept { return captured_; }
    void finish_one_pass() noexcept;

    // Reads the rows against another header list (which must outlive the view).
    void set_headers(std::span<const std::string> headers) { headers_.assign(headers.begin(), headers.end()); }

private:
    bool load_rows(std::size_t first, std::size_t count);
    CellRef* cell_buffer(std::size_t max_cells);
    void reset();

    std::vector<std::string_view> headers_;
    std::size_t rows_ = 0;
    bool lazy_ = false;
    const std::uint8_t* bytes_base_ = nullptr;  // lazy: the table's encoding
    std::vector<RowBody> bodies_;               // lazy: each row's encoded cells within it
    // Cells of the rows held, from row base_ on; capacity is kept so a reused view stops
    // allocating once it has seen its largest block.
    std::unique_ptr<CellRef[]> cells_;
    std::size_t cell_capacity_ = 0;
    std::vector<std::size_t> row_start_ = {0};  // held row r's cells: [row_start_[r], row_start_[r + 1])
    std::size_t base_ = 0;
    std::size_t loaded_until_ = 0;  // lazy: rows below this were loaded successfully
    bool broken_ = false;
    std::optional<std::size_t> capture_;
    TextRuns captured_;
};

}  // namespace corvexa::orva::decode
