#pragma once
// One historical response stream collected into typed rows in the order the server sent
// them, each chunk decoded as it arrives (TypedCollect), so a whole response never sits
// in memory as cells.
//
// The result is the one the response gives when read as a single table after the stream
// ended: the same rows, columns and symbols, and on failure the same error. That reading
// ran the row decoder only at the end, so a failure of the stream or of a later chunk's
// decode or headers takes precedence over a row the decoder rejects; and a rejected row
// is reported with its position in the whole table.
//
// A chunk whose rows the decoder rejects cannot be settled chunk by chunk (the stream must
// end before its error stands): from that chunk on the cells are kept and read as that
// single table would read them. Rows before any header list are read against none, as on
// every road of a pull (chunk_rows.hpp), and the decoder's verdict on them stands at once.
// A replay of recorded chunks reads them under the list a later chunk brings instead
// (UnnamedRows::ReadUnderLaterList), keeping their cells from there as for a rejected row.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "corvexa/columns.hpp"
#include "corvexa/error.hpp"
#include "corvexa/headers.hpp"
#include "corvexa/orva/decode/row_decoder.hpp"
#include "corvexa/orva/decode/transport.hpp"
#include "corvexa/orva/stream/chunk.hpp"
#include "corvexa/orva/stream/typed_collect.hpp"

namespace corvexa::orva::stream {

// What rows before any header list are read under.
enum class UnnamedRows : std::uint8_t {
    None,                // no list: the rule of every road of a pull
    ReadUnderLaterList,  // the list a later chunk brings: a replay's rule
};

template <class T, class Decoder = decode::RowDecoder<T>>
class ArrivalOrderCollect {
public:
    explicit ArrivalOrderCollect(UnnamedRows unnamed = UnnamedRows::None) : unnamed_(unnamed) {}

    // One chunk from the stream, decoded under `max_message_size`. A failure here is the
    // collection's error (the stream is to be dropped).
    VoidResult accept(proto::ResponseData chunk, std::size_t max_message_size) {
        if (held_) {
            Result<proto::DataTable> table = decode_chunk(std::move(chunk), max_message_size);
            if (!table) return std::unexpected(std::move(table.error()));
            return hold(std::move(*table));
        }
        if (auto decoded = decode::decode_chunk_view(std::move(chunk), max_message_size, chunk_); !decoded)
            return decoded;
        const std::size_t accepted = typed_.chunk_count();
        const decode::TableView& view = chunk_.table();
        const bool unnamed = !typed_.headers_fixed() && view.headers().empty() && view.rows() > 0;
        if (!unnamed || unnamed_ == UnnamedRows::None) {
            VoidResult folded = typed_.fold(chunk_);
            if (folded || !typed_.rows_rejected() || unnamed) return folded;
        }
        Result<proto::DataTable> table = chunk_.take_table();
        if (!table) return std::unexpected(std::move(table.error()));
        held_.emplace(Held{proto::DataTable{typed_.headers(), {}}, accepted});
        return hold(std::move(*table));
    }

    // Lending chunks to be decoded apart (see ParallelCollect): possible once the header
    // list is fixed and no rows are held as cells.
    using Collect = TypedCollect<T, Decoder>;
    Collect& collection() noexcept { return typed_; }
    bool lendable() const noexcept { return !held_ && typed_.headers_fixed(); }
    bool adopt_headers(std::span<const std::string_view> headers) { return !held_ && typed_.adopt_headers(headers); }
    void release_spare() noexcept { chunk_.release_spare(); }

    // A chunk decoded apart, folded as accept() folds it; once rows are held as cells,
    // `arrived` (the chunk as it came) is accepted instead.
    static constexpr bool kRefolds = true;
    VoidResult fold_decoded(typename Collect::Decoded& chunk, proto::ResponseData&& arrived, std::size_t max_message_size) {
        if (held_) return accept(std::move(arrived), max_message_size);
        const std::size_t accepted = typed_.chunk_count();
        bool rows_seen = false;
        VoidResult folded = typed_.fold_decoded(chunk, rows_seen);
        if (folded || !typed_.rows_rejected()) return folded;
        Result<proto::DataTable> table = std::move(*chunk.rejected_table);
        if (!table) return std::unexpected(std::move(table.error()));
        held_.emplace(Held{proto::DataTable{typed_.headers(), {}}, accepted});
        return hold(std::move(*table));
    }

    // The rows and their columns and symbols, or the error the whole table gives.
    Result<Ticks<T>> finish() && {
        if (!held_) {
            Result<TypedBand<T>> band = std::move(typed_).finish_pull();
            if (!band) return fail(std::move(band.error()));
            ColumnPresence presence = T::present_columns(band->headers);
            const std::size_t rows = band->rows.size();
            if (find_header(band->headers, "root")) presence = std::move(band->root).attach(std::move(presence), rows);
            return Ticks<T>{std::move(band->rows), std::move(presence)};
        }
        const std::size_t before = typed_.row_count();
        decode::TickRows<T> rows = parse_tail(held_->table, before);
        if (!rows) return fail(Error::from(std::move(rows.error())));
        // Rows are held after typed rows only once the decoder rejected one of them.
        if (before > 0) return fail(Error::config_internal("rejected rows decoded when read again"));
        return Ticks<T>{std::move(*rows), chunk_columns<T>(held_->table)};
    }

private:
    struct Held {
        proto::DataTable table;  // the cells of every chunk from the first one held
        std::size_t accepted;    // chunks accepted so far: the index of the next in a drift error
    };

    VoidResult hold(proto::DataTable table) {
        Held& h = *held_;
        if (h.table.headers.empty()) h.table.headers = std::move(table.headers);
        else if (auto drift = header_drift(h.table.headers, table.headers, h.accepted))
            return std::unexpected(Error::from(std::move(*drift)));
        h.table.data_table.insert(h.table.data_table.end(), std::make_move_iterator(table.data_table.begin()),
                                  std::make_move_iterator(table.data_table.end()));
        ++h.accepted;
        return {};
    }

    // The held rows read as the tail of the whole table after `before` rows the decoder
    // accepted: in the decoder's blocks as the whole table lays them out, and an error
    // naming the row and row count of the whole table.
    static decode::TickRows<T> parse_tail(proto::DataTable& table, std::size_t before) {
        const std::size_t total = before + table.data_table.size();
        const std::size_t lead = (decode::kFillBlockRows - before % decode::kFillBlockRows) % decode::kFillBlockRows;
        if (lead == 0 || lead >= table.data_table.size()) return parse_at(table, before, total);
        // The rest of the block the accepted rows end in: those rows decoded, so its first
        // error is this piece's first error.
        proto::DataTable head{table.headers, {}};
        const auto split = table.data_table.begin() + static_cast<std::ptrdiff_t>(lead);
        head.data_table.assign(std::make_move_iterator(table.data_table.begin()), std::make_move_iterator(split));
        table.data_table.erase(table.data_table.begin(), split);
        decode::TickRows<T> rows = parse_at(head, before, total);
        if (!rows) return rows;
        decode::TickRows<T> rest = parse_at(table, before + lead, total);
        if (!rest) return rest;
        rows->insert(rows->end(), std::make_move_iterator(rest->begin()), std::make_move_iterator(rest->end()));
        return rows;
    }

    static decode::TickRows<T> parse_at(const proto::DataTable& table, std::size_t first_row, std::size_t total) {
        decode::TableView view = decode::TableView::of(table);
        decode::TickRows<T> rows = Decoder::parse(view);
        if (rows) return rows;
        decode::DecodeError e = std::move(rows.error());
        if (auto* m = std::get_if<decode::DecodeError::ColumnTypeMismatch>(&e.v)) m->row += first_row;
        else if (auto* h = std::get_if<decode::DecodeError::MissingRequiredHeader>(&e.v)) h->rows = total;
        return std::unexpected(std::move(e));
    }

    UnnamedRows unnamed_;
    decode::ChunkView chunk_;
    TypedCollect<T, Decoder> typed_;
    std::optional<Held> held_;
};

}  // namespace corvexa::orva::stream
