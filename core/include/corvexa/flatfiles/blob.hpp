#pragma once
// Reading a flat-file blob: the header naming the columns, the INDEX section (one entry
// per contract) and the DATA section (one block of FIT rows per entry, each row after the
// first a set of changes against the row before).
//
// Layout (big-endian): [n u32][n column codes u32][INDEX length i64][DATA length i64]
// [INDEX][DATA]; trailing bytes are ignored. Every read is bounds-checked: malformed input
// is an error, never a crash. Too few bytes anywhere in the header or an entry is an
// Error::Io UnexpectedEof "failed to fill whole buffer".
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "corvexa/util/cancelled.hpp"
#include "corvexa/util/stop.hpp"
#include "corvexa/error.hpp"
#include "corvexa/flatfiles/scratch.hpp"
#include "corvexa/flatfiles/types.hpp"

namespace corvexa::flatfiles {

inline constexpr std::uint32_t kMaxColumns = 4096;

// The kind of one column, from its code. Codes without a name stay Unknown with the code.
class DataType {
public:
    static DataType from_code(std::uint32_t code) noexcept;
    bool is_known() const noexcept { return known_; }
    std::int32_t code() const noexcept { return code_; }
    // The column's name; "unknown_{code}" (code as signed 32-bit) for unnamed codes.
    std::string name() const;
    bool is_price() const noexcept;
    bool is_price_type() const noexcept { return known_ && code_ == 4; }
    friend bool operator==(const DataType&, const DataType&) = default;

private:
    bool known_ = false;
    std::int32_t code_ = 0;
};

struct IndexHeader {
    std::vector<DataType> fields;
    std::optional<std::size_t> price_type_index;  // first price_type column
    std::int64_t index_len = 0;
    std::int64_t data_len = 0;
    std::size_t header_len = 0;  // 20 + 4n
};

Result<IndexHeader> parse_header(std::span<const std::uint8_t> blob);

struct Sections {
    std::span<const std::uint8_t> index;
    std::span<const std::uint8_t> data;
};
Result<Sections> slice_sections(std::span<const std::uint8_t> blob, const IndexHeader& header);

struct IndexEntry {
    std::string root;
    std::optional<std::int32_t> expiration;  // OPTION only
    std::optional<std::int32_t> strike;      // OPTION only, thousandths
    std::optional<char> right;               // OPTION only, 'C' or 'P'
    std::int64_t block_start = 0;
    std::int64_t block_end = 0;
};

// Walks the INDEX section; the entry layout follows the caller's security type.
class IndexIter {
public:
    IndexIter(std::span<const std::uint8_t> index, SecType sec_type) : index_(index), sec_type_(sec_type) {}
    // None once the section is exhausted (also after a truncation error).
    std::optional<Result<IndexEntry>> next();

private:
    std::span<const std::uint8_t> index_;
    std::size_t pos_ = 0;
    SecType sec_type_;
};

using Rows = std::vector<std::vector<std::int32_t>>;

// The rows of one block, one at a time, each of exactly n values. A row stays valid until
// the next call; the reader holds two rows whatever the block's length, so a block of
// one-byte rows under a wide header costs no more memory than a block of one row. The
// block must outlive it.
class BlockRows {
public:
    BlockRows(std::span<const std::uint8_t> block, std::size_t n);
    // The next row, none at the end of the block, or the block's fault (the same errors
    // as decode_block). After an error, calls give none.
    Result<std::optional<std::span<const std::int32_t>>> next();

private:
    std::span<const std::uint8_t> block_;
    std::size_t pos_ = 0;
    std::vector<std::int32_t> prev_, cur_;
    bool first_ = true;
};

// Replaces `rows` with the block's rows of exactly n values each.
VoidResult decode_block(std::span<const std::uint8_t> block, std::size_t n, Rows& rows);

// Every column position except the price_type column's, in order.
std::vector<std::size_t> data_indices(const std::vector<DataType>& fields, std::optional<std::size_t> price_type_index);

// The price of a value under a price type 0..19; other types are decode_codec
// "flatfile price_type {} outside valid range [0, 19]".
Result<double> decode_price(std::int32_t value, std::int32_t price_type);

// The entry's block inside DATA, or config_internal when it escapes the section.
Result<std::span<const std::uint8_t>> entry_block(const IndexEntry& entry, std::span<const std::uint8_t> data);

using FlatFileValue = std::variant<std::int32_t, double>;  // Int or Float

struct FlatFileRow {
    std::string symbol;
    std::optional<std::int32_t> expiration;
    std::optional<double> strike;  // thousandths / 1000.0
    std::optional<char> right;
    std::vector<std::pair<std::string, FlatFileValue>> values;

    static Result<FlatFileRow> from_decoded(const IndexEntry& entry, const std::vector<DataType>& fields,
                                            std::span<const std::int32_t> row, std::span<const std::size_t> data_cols,
                                            std::optional<std::int32_t> price_type);
};

// A blob file mapped into memory with its header read and its sections located.
struct OpenedBlob;
Result<std::unique_ptr<OpenedBlob>> open_blob(const std::string& path);

// The blob at `path` (memory-mapped) as rows: entries in INDEX order, rows in block order.
// The first error of any kind ends the call; no partial result. A set `stop` ends it as
// it ends walk_blob.
Result<std::vector<FlatFileRow>> decode_to_memory(const std::string& path, SecType sec_type,
                                                  const util::Stop& stop);

// How many cells (rows times columns) a walk hands over between two looks at its stop:
// counted in cells, not rows, since a one-byte row is as wide as the header (up to 4,096
// columns), and the work a row costs its receiver grows with that width.
inline constexpr std::uint64_t kStopCheckCells = std::uint64_t{1} << 20;

// The same walk over the bytes of a blob, calling `on_row(entry, row)` per decoded row.
// A set `stop` ends it with util::cancelled_error() at the next entry or within
// kStopCheckCells cells: entries may share a block, and blocks of marker rows hand over no
// row at all, so counting rows alone would let a blob keep a stopped walk going without end.
template <class OnRow>
VoidResult walk_blob(const IndexHeader& header, const Sections& sections,
                     SecType sec_type, const util::Stop& stop, OnRow&& on_row) {
    IndexIter it(sections.index, sec_type);
    const std::uint64_t width = header.fields.size();  // no rows without a column
    std::uint64_t cells = 0;
    while (auto item = it.next()) {
        if (stop.requested()) return fail(util::cancelled_error());
        if (!*item) return fail(std::move(item->error()));
        const IndexEntry& entry = **item;
        auto block = entry_block(entry, sections.data);
        if (!block) return fail(std::move(block.error()));
        // Each row goes on as it is decoded: a block's rows are never all held at once.
        BlockRows rows(*block, header.fields.size());
        for (;;) {
            auto row = rows.next();
            if (!row) return fail(std::move(row.error()));
            if (!*row) break;
            cells += width;
            if (cells >= kStopCheckCells) {
                cells = 0;
                if (stop.requested()) return fail(util::cancelled_error());
            }
            if (auto r = on_row(entry, **row); !r) return r;
        }
    }
    return {};
}

struct OpenedBlob {
    MappedFile file;
    IndexHeader header;
    Sections sections;
};

}  // namespace corvexa::flatfiles
