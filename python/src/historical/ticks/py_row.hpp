#pragma once
// The row classes: one immutable Python class per record type, all from this template
// over TickTraits<T> (columns, value rules) and TickPy<T> (names and texts).
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "corvexa/gen/tick_py.hpp"
#include "corvexa/gen/ticks.hpp"
#include "corvexa/kvbe/time.hpp"
#include "corvexa/util/text.hpp"
#include "historical/ticks/args.hpp"

namespace corvexa::python {

// A row object's values. Numbers, optional codes and owned texts of the record live in
// `rec`; the columns whose Python value the record cannot hold as given (a contract
// field set independently of the others, any `right` text, any `status` text) live
// beside it until the row becomes a record.
template <class T>
struct PyRow {
    T rec{};
    std::optional<std::int32_t> expiration;
    std::optional<double> strike;
    std::optional<std::string> right;
    std::string status;
};

namespace row_detail {

template <class F>
F& field(void* rec, std::size_t offset) {
    return *reinterpret_cast<F*>(static_cast<char*>(rec) + offset);
}
template <class F>
const F& field(const void* rec, std::size_t offset) {
    return *reinterpret_cast<const F*>(static_cast<const char*>(rec) + offset);
}

// The one-character text of a right code (U+FFFD for a code that is no code point).
std::string right_code_text(char32_t code);
// The right code of a row's text: none or "" is 0, "C" / "P" that letter; else ValueError.
char32_t right_code(const std::optional<std::string>& text);
// The day-type code of a status word; else ValueError.
std::int32_t day_type_code(const std::string& word);
std::string day_type_word(std::int32_t code);

}  // namespace row_detail

// The row object of a record: None where the record has no value (the value rules).
template <class T>
PyRow<T> row_from_record(const T& rec) {
    using kvbe::ValueRule;
    PyRow<T> row{rec, {}, {}, {}, {}};
    const auto& cols = kvbe::TickTraits<T>::columns;
    for (std::size_t i = 0; i < cols.size(); ++i) {
        const std::size_t off = cols[i].offset;
        switch (kvbe::TickTraits<T>::rules[i]) {
            case ValueRule::Expiration:
                if (auto e = row_detail::field<std::int32_t>(&rec, off)) row.expiration = e;
                break;
            case ValueRule::Strike:
                if constexpr (requires { rec.expiration; })
                    if (rec.expiration != 0) row.strike = row_detail::field<double>(&rec, off);
                break;
            case ValueRule::RightOrNull:
            case ValueRule::RightOrEmpty: {
                const char32_t code = row_detail::field<char32_t>(&rec, off);
                if (code != 0) row.right = row_detail::right_code_text(code);
                else if (kvbe::TickTraits<T>::rules[i] == ValueRule::RightOrEmpty) row.right = std::string();
                break;
            }
            case ValueRule::DayType: row.status = row_detail::day_type_word(row_detail::field<std::int32_t>(&rec, off)); break;
            case ValueRule::Plain:
            case ValueRule::OptCode: break;
        }
    }
    return row;
}

// The record of a row object: None becomes 0 / 0.0 / no right; a `right` other than
// "", "C" or "P", or an unknown `status`, raises ValueError.
template <class T>
T record_from_row(const PyRow<T>& row) {
    using kvbe::ValueRule;
    T rec = row.rec;
    const auto& cols = kvbe::TickTraits<T>::columns;
    for (std::size_t i = 0; i < cols.size(); ++i) {
        const std::size_t off = cols[i].offset;
        switch (kvbe::TickTraits<T>::rules[i]) {
            case ValueRule::Expiration: row_detail::field<std::int32_t>(&rec, off) = row.expiration.value_or(0); break;
            case ValueRule::Strike: row_detail::field<double>(&rec, off) = row.strike.value_or(0.0); break;
            case ValueRule::RightOrNull:
            case ValueRule::RightOrEmpty: row_detail::field<char32_t>(&rec, off) = row_detail::right_code(row.right); break;
            case ValueRule::DayType: row_detail::field<std::int32_t>(&rec, off) = row_detail::day_type_code(row.status); break;
            case ValueRule::Plain:
            case ValueRule::OptCode: break;
        }
    }
    return rec;
}

// The Python value of column `i`.
template <class T>
nanobind::object column_value(const PyRow<T>& row, std::size_t i) {
    namespace nb = nanobind;
    using kvbe::ColumnKind;
    using kvbe::ValueRule;
    const auto& def = kvbe::TickTraits<T>::columns[i];
    const void* rec = &row.rec;
    auto opt = [](const auto& v) -> nb::object { return v ? nb::cast(*v) : nb::none(); };
    switch (kvbe::TickTraits<T>::rules[i]) {
        case ValueRule::OptCode: return opt(row_detail::field<std::optional<std::int32_t>>(rec, def.offset));
        case ValueRule::Expiration: return opt(row.expiration);
        case ValueRule::Strike: return opt(row.strike);
        case ValueRule::RightOrNull:
        case ValueRule::RightOrEmpty: return opt(row.right);
        case ValueRule::DayType: return nb::cast(row.status);
        case ValueRule::Plain: break;
    }
    switch (def.kind) {
        case ColumnKind::I64: return nb::cast(row_detail::field<std::int64_t>(rec, def.offset));
        case ColumnKind::Decimal: return nb::cast(row_detail::field<double>(rec, def.offset));
        case ColumnKind::Text: return nb::cast(row_detail::field<std::string>(rec, def.offset));
        default: return nb::cast(row_detail::field<std::int32_t>(rec, def.offset));
    }
}

// Stores a constructor argument for column `i`, converted by its kind.
template <class T>
void set_column(PyRow<T>& row, std::size_t i, nanobind::handle v) {
    using kvbe::ColumnKind;
    using kvbe::ValueRule;
    const auto& def = kvbe::TickTraits<T>::columns[i];
    void* rec = &row.rec;
    switch (kvbe::TickTraits<T>::rules[i]) {
        case ValueRule::OptCode:
            row_detail::field<std::optional<std::int32_t>>(rec, def.offset) =
                v.is_none() ? std::nullopt : std::optional(to_i32(v));
            return;
        case ValueRule::Expiration: row.expiration = v.is_none() ? std::nullopt : std::optional(to_i32(v)); return;
        case ValueRule::Strike: row.strike = v.is_none() ? std::nullopt : std::optional(to_f64(v)); return;
        case ValueRule::RightOrNull: row.right = v.is_none() ? std::nullopt : std::optional(to_text(v)); return;
        case ValueRule::RightOrEmpty: row.right = to_text(v); return;
        case ValueRule::DayType: row.status = to_text(v); return;
        case ValueRule::Plain: break;
    }
    switch (def.kind) {
        case ColumnKind::I64: row_detail::field<std::int64_t>(rec, def.offset) = to_i64(v); return;
        case ColumnKind::Decimal: row_detail::field<double>(rec, def.offset) = to_f64(v); return;
        case ColumnKind::Text: row_detail::field<std::string>(rec, def.offset) = to_text(v); return;
        default: row_detail::field<std::int32_t>(rec, def.offset) = to_i32(v); return;
    }
}

// The repr form of a column value: decimal, None, the shortest positional float, or
// the quoted text.
std::string repr_value(nanobind::handle v);

template <class T>
std::string row_repr(const PyRow<T>& row) {
    std::string out(kvbe::TickTraits<T>::name);
    out += '(';
    for (std::size_t i = 0; i < TickPy<T>::repr_fields; ++i) {
        if (i) out += ", ";
        out += TickPy<T>::attrs[i];
        out += '=';
        out += repr_value(column_value(row, i));
    }
    out += ')';
    return out;
}

template <class T>
PyRow<T> construct_row(const nanobind::args& args, const nanobind::kwargs& kwargs) {
    using Py = TickPy<T>;
    std::string_view required;
    for (std::size_t i = 0; i < Py::attrs.size(); ++i)
        if (kvbe::TickTraits<T>::rules[i] == kvbe::ValueRule::DayType) required = Py::attrs[i];
    const std::string call = std::string(kvbe::TickTraits<T>::name) + ".__new__()";
    const auto given = keyword_arguments(call, Py::attrs, required, args, kwargs);
    PyRow<T> row;
    for (std::size_t i = 0; i < given.size(); ++i) {
        if (!given[i].is_valid()) continue;
        try {
            set_column(row, i, given[i]);
        } catch (nanobind::python_error& e) {
            rethrow_with_note(e, Py::attrs[i]);
        }
    }
    // A text `right` that was left out is the empty text where None is not allowed.
    for (std::size_t i = 0; i < given.size(); ++i)
        if (kvbe::TickTraits<T>::rules[i] == kvbe::ValueRule::RightOrEmpty && !row.right) row.right = std::string();
    return row;
}

template <class T>
std::optional<std::int64_t> timestamp_of(const PyRow<T>& row, std::size_t ms_offset) {
    if constexpr (requires { row.rec.date; })
        return kvbe::time::date_ms_to_epoch_ms(row.rec.date, row_detail::field<std::int32_t>(&row.rec, ms_offset));
    return std::nullopt;
}

template <class T>
void bind_row_class(nanobind::module_& m) {
    namespace nb = nanobind;
    using Py = TickPy<T>;
    auto cls = nb::class_<PyRow<T>>(m, kvbe::TickTraits<T>::name.data(), Py::class_doc.data());
    cls.def("__init__", [](PyRow<T>* self, nb::args args, nb::kwargs kwargs) {
        new (self) PyRow<T>(construct_row<T>(args, kwargs));
    }, nb::sig(Py::init_sig.data()));
    // The getters' stub types come from the tick table, as the attribute names do.
    const auto getter_sig = [](std::string_view name, std::string_view type) {
        return fmt::format("def {}(self) -> {}", name, type);
    };
    for (std::size_t i = 0; i < Py::attrs.size(); ++i)
        cls.def_prop_ro(Py::attrs[i].data(), [i](const PyRow<T>& r) { return column_value(r, i); },
                        nb::for_getter(nb::sig(getter_sig(Py::attrs[i], Py::attr_types[i]).c_str())),
                        nb::for_getter(Py::attr_docs[i].data()));
    for (const auto& ts : Py::timestamps) {
        const std::size_t off = ts.ms_offset;
        cls.def_prop_ro(ts.name.data(), [off](const PyRow<T>& r) -> nb::object {
            const auto v = timestamp_of(r, off);
            return v ? nb::cast(*v) : nb::none();
        }, nb::for_getter(nb::sig(getter_sig(ts.name, "int | None").c_str())),
           nb::for_getter(ts.doc.data()));
    }
    if constexpr (Py::is_cancelled) {
        cls.def_prop_ro("is_cancelled", [](const PyRow<T>& r) {
            const auto& c = r.rec.condition;
            return c.has_value() && static_cast<std::uint32_t>(*c) - 40u < 5u;
        }, "True when the trade's condition code is one of the cancel codes 40 to 44 (the trade was cancelled).");
    }
    cls.def("__repr__", &row_repr<T>);
}

}  // namespace corvexa::python
