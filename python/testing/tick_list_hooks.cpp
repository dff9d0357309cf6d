// Test hooks over the typed lists: a recorded chunk decoded into its typed list,
// and a list re-made with another column presence, both through the core-result
// hand-offs, so tests can reach presence-driven tables before the endpoints exist.
#include "hooks.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvexa/orva/decode/transport.hpp"
#include "corvexa/orva/proto/response.hpp"
#include "corvexa/orva/stream/chunk_rows.hpp"
#include "historical/ticks/py_list.hpp"

namespace nb = nanobind;

namespace corvexa::python::testing {

namespace {

using Symbols = std::optional<std::vector<std::string>>;

ColumnPresence with_symbols(ColumnPresence p, std::optional<std::string> single, Symbols per_row) {
    p.single_symbol = std::move(single);
    if (per_row) p = std::move(p).with_symbols(std::move(*per_row));
    return p;
}

template <class T>
nb::object decode_list(const nb::bytes& data, std::optional<std::string> single, Symbols per_row) {
    const std::span<const std::uint8_t> bytes{static_cast<const std::uint8_t*>(data.data()), data.size()};
    auto chunk = orva::proto::decode_response_data(bytes);
    if (!chunk) throw nb::value_error(chunk.error().display().c_str());
    auto table = orva::decode::decode_data_table(*chunk);
    if (!table) throw nb::value_error(table.error().display().c_str());
    orva::decode::ChunkView scratch;
    auto rows = orva::stream::decode_chunk_rows<T>(std::move(*chunk), orva::decode::DEFAULT_MAX_MESSAGE_SIZE, scratch);
    if (!rows) throw nb::value_error(rows.error().display().c_str());
    auto presence = with_symbols(T::present_columns(table->headers), std::move(single), std::move(per_row));
    return ticks_to_pyclass_list(Ticks<T>{std::move(*rows), std::move(presence)});
}

}  // namespace

void register_tick_list_hooks(nb::module_& m) {
    m.def(
        "_debug_decode_tick_list",
        [](const std::string& kind, const nb::bytes& data, std::optional<std::string> single, Symbols per_row) -> nb::object {
#define CORVEXA_DECODE_LIST_IF(T) \
    if (kind == #T) return decode_list<kvbe::T>(data, std::move(single), std::move(per_row));
            CORVEXA_FOR_EACH_TICK(CORVEXA_DECODE_LIST_IF)
#undef CORVEXA_DECODE_LIST_IF
            throw nb::value_error(("unknown record type: " + kind).c_str());
        },
        nb::arg("kind"), nb::arg("data"), nb::arg("single_symbol").none() = nb::none(),
        nb::arg("row_symbols").none() = nb::none());
    m.def(
        "_debug_with_presence",
        [](nb::handle list, std::vector<std::string> columns, std::optional<std::string> single,
           Symbols per_row) -> nb::object {
#define CORVEXA_PRESENCE_IF(T)                                                                       \
    if (nb::isinstance<PyTickList<kvbe::T>>(list)) {                                                 \
        const auto& l = nb::cast<const PyTickList<kvbe::T>&>(list);                                  \
        auto p = with_symbols(ColumnPresence{std::move(columns), std::nullopt, std::nullopt},        \
                              std::move(single), std::move(per_row));                                \
        return ticks_to_pyclass_list(Ticks<kvbe::T>{l.rows, std::move(p)});                          \
    }
            CORVEXA_FOR_EACH_TICK(CORVEXA_PRESENCE_IF)
#undef CORVEXA_PRESENCE_IF
            throw nb::type_error("not a typed list");
        },
        nb::arg("list"), nb::arg("columns"), nb::arg("single_symbol").none() = nb::none(),
        nb::arg("row_symbols").none() = nb::none());
    m.def("_debug_to_pylist", [](nb::handle list) -> nb::object {
#define CORVEXA_PYLIST_IF(T)                                                                              \
    if (nb::isinstance<PyTickList<kvbe::T>>(list)) {                                                      \
        const auto& l = nb::cast<const PyTickList<kvbe::T>&>(list);                                       \
        return ticks_vec_to_pylist(Ticks<kvbe::T>{l.rows, l.presence});                                   \
    }
        CORVEXA_FOR_EACH_TICK(CORVEXA_PYLIST_IF)
#undef CORVEXA_PYLIST_IF
        throw nb::type_error("not a typed list");
    });
}

}  // namespace corvexa::python::testing
