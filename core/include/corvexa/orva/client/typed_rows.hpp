#pragma once
// A decoded table as the typed rows of one record type, with the columns it carries (and
// the response's symbol, for records without one of their own). Rows that cannot be
// allocated fail it with Error::OutOfMemory naming them.
#include <new>

#include "corvexa/columns.hpp"
#include "corvexa/error.hpp"
#include "corvexa/gen/tick_decoders.hpp"
#include "corvexa/orva/decode/table_view.hpp"
#include "corvexa/orva/stream/chunk.hpp"

namespace corvexa::orva {

template <class T>
Result<Ticks<T>> ticks_of_table(const proto::DataTable& table) {
    decode::TableView view = decode::TableView::of(table);
    const std::size_t row_count = view.rows();
    try {
        decode::TickRows<T> rows = decode::RowDecoder<T>::parse(view);
        if (!rows) return fail(Error::from(std::move(rows.error())));
        return Ticks<T>{std::move(*rows), stream::chunk_columns<T>(table)};
    } catch (const std::bad_alloc&) {
        return fail(Error::out_of_memory(row_count * sizeof(T), row_count, kvbe::TickTraits<T>::name));
    }
}

}  // namespace corvexa::orva
