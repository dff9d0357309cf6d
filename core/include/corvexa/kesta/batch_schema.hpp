#pragma once
// Streamed data events as Arrow record batches of one wide, fixed schema: every data
// event of every kind is one row; the columns that do not apply to the event's kind are
// null in that row. Control events never become rows.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "corvexa/columnar/record_batch.hpp"
#include "corvexa/error.hpp"
#include "corvexa/gen/stream_batch.hpp"
#include "corvexa/kesta/events.hpp"

namespace corvexa::kesta {

// The columns of the schema (`kStreamBatchColumnDefs`) and their counts
// (`kStreamBatchColumns`, of which the first `kStreamBatchHeaderColumns` are written for
// every row, then `kStreamBatchPayloadColumns`) come from tools/tables/events.toml.

// A new shared schema instance: event_type, symbol, sec_type, expiration, strike, right,
// ms_of_day, date, received_at_ns, then the payload columns bid ... market_price. Every
// call gives a separate, equal instance.
std::shared_ptr<const columnar::Schema> stream_batch_schema();

// Collects data events into rows and finishes them into record batches. Used by one
// thread at a time; not synchronised.
class StreamBatchBuilder {
public:
    // An empty builder whose columns each reserve `capacity` values (and string data of
    // 8 bytes a row for event_type and symbol, 1 byte a row for right). Batches carry
    // `schema`.
    static StreamBatchBuilder with_capacity_and_schema(std::size_t capacity,
                                                       std::shared_ptr<const columnar::Schema> schema);

    // Appends one complete row for the event; after the call every column holds `rows()`
    // values.
    void append_data(const StreamData& event);

    // None when no row was appended since the last finish (the builder is unchanged).
    // Otherwise the batch of exactly `rows()` rows, or the error the assembly gave; in both
    // cases the builder is left empty, freshly reserved, with the same capacity and schema.
    std::optional<Result<columnar::RecordBatch>> finish();

    std::size_t rows() const noexcept { return rows_; }
    std::size_t capacity() const noexcept { return capacity_; }
    const std::shared_ptr<const columnar::Schema>& schema() const noexcept { return schema_; }

private:
    StreamBatchBuilder(std::size_t capacity, std::shared_ptr<const columnar::Schema> schema);

    void push_header(std::string_view kind, const protocol::Contract& contract, std::int32_t ms_of_day,
                     std::int32_t date, std::uint64_t received_at_ns);

    std::vector<columnar::ColumnBuilder> columns_;
    std::shared_ptr<const columnar::Schema> schema_;
    std::size_t capacity_ = 0;
    std::size_t rows_ = 0;
};

}  // namespace corvexa::kesta
