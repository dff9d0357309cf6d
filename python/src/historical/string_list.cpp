#include "historical/string_list.hpp"

#include <nanobind/stl/string.h>

#include <thread>
#include <utility>

#include <fmt/format.h>

#include "support/arrow_bridge.hpp"
#include "corvexa/util/text.hpp"
#include "support/py_support.hpp"
#include "historical/ticks/py_list.hpp"

namespace nb = nanobind;

namespace corvexa::python {

namespace {

struct StringList {
    std::vector<std::string> strings;
    std::string column;
};

// Iterates its own copy, so the list cannot change under it; unsendable like the typed
// lists' iterators.
struct StringListIter {
    std::vector<std::string> strings;
    std::size_t cursor = 0;
    std::thread::id owner = std::this_thread::get_id();
};

constexpr const char* kListDoc =
    "A typed list of strings returned by the list endpoints (`stock_list_symbols`, `option_list_expirations`, "
    "...).\n\nExposes the Python list protocol plus the chainable terminals `to_list`, `to_arrow`, `to_pandas` and "
    "`to_polars`. The `column_name` captured at construction becomes the data-frame column name, so the strings of "
    "`stock_list_symbols` reach polars as a column named `symbol` and not under a numeric positional index.";
constexpr const char* kIterDoc =
    "Iterator over a `StringList`: yields a new `str` for each string until the copy is exhausted, copying one "
    "entry per `__next__`. The strings are copied once when the iterator is made, so the list cannot change under "
    "it.\n\nThe iterator is unsendable: using it from a thread other than the one that made it raises.";

nb::object table_of(const StringList& l) { return string_list_slice_to_arrow_table(l.strings, l.column); }

}  // namespace

nb::object make_string_list(std::vector<std::string> strings, std::string column) {
    return nb::cast(StringList{std::move(strings), std::move(column)}, nb::rv_policy::move);
}

void register_string_list(nb::module_& m) {
    static const std::string iter_type = list_detail::iter_type_name("StringListIter");
    nb::class_<StringList>(m, "StringList", nb::is_final(), kListDoc)
        .def("__len__", [](const StringList& l) { return l.strings.size(); })
        .def("__bool__", [](const StringList& l) { return !l.strings.empty(); })
        .def("__repr__",
             [](const StringList& l) {
                 return fmt::format("StringList({} rows, column={})", l.strings.size(), text::debug_quote(l.column));
             })
        .def("__getitem__",
             [](const StringList& l, nb::handle index) -> nb::object {
                 const auto n = static_cast<Py_ssize_t>(l.strings.size());
                 if (PySlice_Check(index.ptr())) {
                     Py_ssize_t start = 0, stop = 0, step = 0;
                     if (PySlice_Unpack(index.ptr(), &start, &stop, &step) < 0) throw nb::python_error();
                     const Py_ssize_t count = PySlice_AdjustIndices(n, &start, &stop, step);
                     std::vector<std::string> picked;
                     picked.reserve(static_cast<std::size_t>(count));
                     for (Py_ssize_t k = 0; k < count; ++k)
                         picked.push_back(l.strings[static_cast<std::size_t>(start + k * step)]);
                     return make_string_list(std::move(picked), l.column);
                 }
                 const std::int64_t given = list_detail::to_index(index);
                 const std::int64_t i = given < 0 ? given + n : given;
                 if (i < 0 || i >= n)
                     raise(PyExc_IndexError, fmt::format("StringList index {} out of range (len={})", given, n));
                 return nb::str(l.strings[static_cast<std::size_t>(i)].c_str(),
                                l.strings[static_cast<std::size_t>(i)].size());
             })
        .def("__iter__", [](const StringList& l) { return StringListIter{l.strings}; })
        .def(
            "to_list",
            [](const StringList& l) {
                nb::list out;
                for (const std::string& s : l.strings) out.append(nb::str(s.c_str(), s.size()));
                return out;
            },
            nb::sig("def to_list(self) -> list[str]"), "The strings as a new Python list of str, in order.")
        .def("to_arrow", &table_of, nb::sig(kToArrowSig), "A pyarrow.Table with the one non-nullable text column `column_name`.")
        .def(
            "to_pandas", [](const StringList& l) { return pyarrow_table_to_pandas(table_of(l)); }, nb::sig(kToPandasSig),
            "The to_arrow() table as a pandas.DataFrame. Requires pandas and pyarrow: pip install corvexa-py[pandas]")
        .def(
            "to_polars", [](const StringList& l) { return pyarrow_table_to_polars(table_of(l)); }, nb::sig(kToPolarsSig),
            "The to_arrow() table as a polars.DataFrame. Requires polars and pyarrow: pip install corvexa-py[polars]");
    nb::class_<StringListIter>(m, "StringListIter", nb::is_final(), kIterDoc)
        .def("__iter__",
             [](nb::handle self) {
                 const auto& it = nb::cast<const StringListIter&>(self);
                 if (std::this_thread::get_id() != it.owner) list_detail::raise_wrong_thread(iter_type, it.owner);
                 return nb::borrow(self);
             },
             nb::sig("def __iter__(self) -> corvexa.StringListIter"))
        .def("__next__", [](StringListIter& it) -> nb::object {
            if (std::this_thread::get_id() != it.owner) list_detail::raise_wrong_thread(iter_type, it.owner);
            if (it.cursor >= it.strings.size()) throw nb::stop_iteration();
            const std::string& s = it.strings[it.cursor++];
            return nb::str(s.c_str(), s.size());
        }, nb::sig("def __next__(self) -> str"));
    export_name(m, "StringList");
    export_name(m, "StringListIter");
}

}  // namespace corvexa::python
