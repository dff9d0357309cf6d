#pragma once
// A decoded table as the typed rows of one record type, with the columns it carries (and
// the response's symbol, for records without one of their own).
#include "corvexa/columns.hpp"
#include "corvexa/error.hpp"
#include "corvexa/gen/tick_decoders.hpp"
#include "corvexa/orva/decode/table_view.hpp"
#include "corvexa/orva/stream/chunk.hpp"

namespace corvexa::orva {

template <class T>
Result<Ticks<T>> ticks_of_table(const proto::DataTable& table) {
    decode::TableView view = decode::TableView::of(table);
    decode::TickRows<T> rows = decode::RowDecoder<T>::parse(view);
    if (!rows) return fail(Error::from(std::move(rows.error())));
    return Ticks<T>{std::move(*rows), stream::chunk_columns<T>(table)};
}

}  // namespace corvexa::orva
