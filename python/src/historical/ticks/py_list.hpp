#pragma once
// The typed lists and their iterators: one pair of Python classes per record type, all
// from this template. A list owns the core rows and their ColumnPresence and makes a row
// object only when one is asked for; its tables go from the core rows straight to Arrow.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/arrow_bridge.hpp"
#include "support/blocking.hpp"
#include "support/coerce.hpp"
#include "support/py_support.hpp"
#include "support/runtime.hpp"
#include "corvexa/columnar/tick_batch.hpp"
#include "corvexa/columns.hpp"
#include "historical/ticks/py_row.hpp"

namespace corvexa::python {

template <class T>
struct PyTickList {
    TickVector<T> rows;
    ColumnPresence presence;  // per-row symbols, when present, hold one entry per row
};

// Reads the rows of the list it came from, which it keeps alive; a list never changes
// its rows once made, and the bound is read again at every step all the same.
template <class T>
struct PyTickListIter {
    const TickVector<T>* rows;
    std::size_t cursor = 0;
    std::thread::id owner = std::this_thread::get_id();
    bool busy = false;

    explicit PyTickListIter(const TickVector<T>& r) : rows(&r) {}
    PyTickListIter(PyTickListIter&&) noexcept = default;
    ~PyTickListIter();
};

namespace list_detail {

// The BaseException subclass raised when an iterator is used off its own thread.
PyObject* thread_affinity_error();
// Raises it for `type_name` ("corvexa::TradeTickListIter").
[[noreturn]] void raise_wrong_thread(std::string_view type_name, std::thread::id owner);
// Reports through the unraisable hook that an iterator is dropped off its own thread.
void report_foreign_drop(std::string_view type_name);

std::string iter_type_name(std::string_view iter_name);

// The rows' symbols of a slice start, start + step, ... (`count` of them).
std::vector<std::string> slice_symbols(const std::vector<std::string>& symbols, Py_ssize_t start, Py_ssize_t step,
                                       Py_ssize_t count);

// Refuses a `ticks` that is a str or no sequence, with the texts of the list constructor;
// otherwise the length of a list or a tuple, or -1 for any other sequence.
Py_ssize_t rows_size_hint(nanobind::handle ticks);

std::int64_t to_index(nanobind::handle index);

}  // namespace list_detail

namespace list_detail {

// The records of `ticks`: those of a typed list of T as they are, else those of a sequence
// of `row_type` objects read by iteration (a sequence may make its items as it is
// iterated), each copied as it comes and a slice at a time (walk_entries); the first entry
// that is no row, or whose values a record cannot hold, refuses the whole of it, naming
// its place ("ticks[5]: ..."). A list is not taken whole first: its rows are copied as a
// loop over it would see them, and a copy of a million references would itself hold the
// lock for milliseconds.
template <class T>
TickVector<T> rows_of(nanobind::handle ticks, PyTypeObject* row_type) {
    TickVector<T> rows;
    try {
        // A typed list of the same records gives them as they are: copied a slice at a
        // time into room sized once, not each made into a row object and read back, nor
        // grown as they come (the last growth of a million rows moved half of them and
        // faulted in twice their memory in one step, under the lock). Its rows never
        // change and the call's argument keeps it alive while the lock is handed over.
        if (Py_TYPE(ticks.ptr()) == reinterpret_cast<PyTypeObject*>(nanobind::type<PyTickList<T>>().ptr())) {
            const TickVector<T>& from = nanobind::cast<const PyTickList<T>&>(ticks).rows;
            rows.reserve(from.size());
            for (std::size_t at = 0; at < from.size(); at += kListSlice) {
                if (at > 0) let_waiting_threads_run();
                const std::size_t end = std::min(from.size(), at + kListSlice);
                rows.insert(rows.end(), from.begin() + static_cast<std::ptrdiff_t>(at),
                            from.begin() + static_cast<std::ptrdiff_t>(end));
            }
            return rows;
        }
        if (const Py_ssize_t hint = rows_size_hint(ticks); hint > 0) rows.reserve(static_cast<std::size_t>(hint));
        walk_entries(ticks, "ticks", OtherSequences::ByIteration, [&](nanobind::handle item) {
            if (!PyObject_TypeCheck(item.ptr(), row_type)) raise_unexpected_entry(item, kvbe::TickTraits<T>::name);
            rows.push_back(record_from_row(values_of<T>(item)));
        });
    } catch (nanobind::python_error& e) {
        rethrow_with_note(e, "ticks");
    }
    return rows;
}

}  // namespace list_detail

template <class T>
PyTickListIter<T>::~PyTickListIter() {
    if (std::this_thread::get_id() != owner && Py_IsInitialized())
        list_detail::report_foreign_drop(list_detail::iter_type_name(TickPy<T>::iter_name));
}

// The typed list of a core result: rows and presence move in, nothing is copied.
template <class T>
nanobind::object ticks_to_pyclass_list(Ticks<T> ticks) {
    return nanobind::cast(PyTickList<T>{std::move(ticks.rows), std::move(ticks.presence)}, nanobind::rv_policy::move);
}

namespace list_detail {

// An empty list of `size` places; throws the Python error when there is no memory for it.
// Inline, as the test module makes lists of rows too and links against no symbol of ours.
inline nanobind::list sized_list(std::size_t size) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(size));
    if (!list) throw nanobind::python_error();
    return nanobind::steal<nanobind::list>(list);
}

// Puts `item` into place `at` of a list sized_list() made, taking its reference.
inline void put_item(nanobind::handle list, std::size_t at, nanobind::object item) {
#ifdef Py_LIMITED_API
    // Steals the reference, and never fails for a place within a list of that size.
    (void)PyList_SetItem(list.ptr(), static_cast<Py_ssize_t>(at), item.release().ptr());
#else
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(at), item.release().ptr());
#endif
}

}  // namespace list_detail

// A plain Python list of new row objects, one per record, made at its full size.
template <class T>
nanobind::list rows_to_pylist(std::span<const T> rows) {
    PyTypeObject* const cls = row_class<T>();
    nanobind::list out = list_detail::sized_list(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) list_detail::put_item(out, i, make_row<T>(cls, rows[i]));
    return out;
}

// The same of a core result; the presence is dropped.
template <class T>
nanobind::list ticks_vec_to_pylist(Ticks<T> ticks) {
    return rows_to_pylist<T>(ticks.rows);
}

// The projected table of rows and presence, built without the interpreter lock, its
// columns shared out over the threads of conversion_pool() (on this thread alone when
// there are none).
// A conversion may run on a daemon thread that the interpreter ends inside it: see
// parked_if_ended.
// A large one waits as a blocking call does: Ctrl-C stops the build at its next block of
// rows and raises once its threads are done with the rows.
template <class T>
nanobind::object slice_to_arrow_table_projected(std::span<const T> rows, const ColumnPresence& presence) {
    return parked_if_ended([&] {
        auto build = [&](const util::Stop& stop) {
            const std::shared_ptr<util::BlockingPool> pool = conversion_pool();
            return columnar::read_arrow_batch_projected<T>(rows, presence, stop, pool.get());
        };
        auto batch = [&] {
            if (rows.size() >= columnar::detail::kSplitMinRows) return run_checking_signals(build);
            ReleasedGil unlocked;
            return build(util::Stop::never());
        }();
        if (!batch) raise_arrow_error(batch.error());
        return record_batch_to_pyarrow_table(std::move(*batch));
    });
}

template <class T>
void bind_list_class(nanobind::module_& m) {
    namespace nb = nanobind;
    using List = PyTickList<T>;
    using Iter = PyTickListIter<T>;
    using Py = TickPy<T>;
    static const std::string list_name(Py::list_name);
    static const std::string iter_type = list_detail::iter_type_name(Py::iter_name);
    const std::string_view row_name = kvbe::TickTraits<T>::name;

    // The row class is looked up at each call, not kept here: after the exit hook it is
    // held only weakly and may be gone.
    nb::class_<Iter>(m, Py::iter_name.data(), Py::iter_doc.data())
        .def("__iter__",
             [](nb::handle self) {
                 const Iter& it = nb::cast<const Iter&>(self);
                 if (std::this_thread::get_id() != it.owner) list_detail::raise_wrong_thread(iter_type, it.owner);
                 return nb::borrow(self);
             },
             nb::sig(fmt::format("def __iter__(self) -> corvexa.{}", Py::iter_name).c_str()))
        .def("__next__", [](Iter& it) -> nb::object {
            if (std::this_thread::get_id() != it.owner) list_detail::raise_wrong_thread(iter_type, it.owner);
            if (it.busy) raise(PyExc_RuntimeError, "Already borrowed");
            if (it.cursor >= it.rows->size()) throw nb::stop_iteration();
            // A row that cannot be made (MemoryError) leaves the iterator usable and the
            // row still next, as a list's own iterator would.
            it.busy = true;
            struct Unborrow {
                bool& busy;
                ~Unborrow() { busy = false; }
            } unborrow{it.busy};
            nb::object row = make_row<T>(row_class<T>(), (*it.rows)[it.cursor]);
            ++it.cursor;
            return row;
        }, nb::sig(fmt::format("def __next__(self) -> corvexa.{}", row_name).c_str()));

    nb::class_<List>(m, Py::list_name.data(), Py::list_doc.data())
        .def("__init__",
             [](List* self, nb::args args, nb::kwargs kwargs) {
                 const std::string call = list_name + ".__new__()";
                 if (args.size() > 1)
                     raise(PyExc_TypeError, fmt::format("{} takes from 0 to 1 positional arguments but {} were given",
                                                        call, args.size()));
                 nb::handle ticks = args.size() ? args[0] : nb::handle();
                 for (auto [k, v] : kwargs) {
                     const std::string_view key = keyword_name(call, k);
                     if (key != "ticks")
                         raise(PyExc_TypeError, fmt::format("{} got an unexpected keyword argument '{}'", call, key));
                     if (ticks.is_valid())
                         raise(PyExc_TypeError, fmt::format("{} got multiple values for argument 'ticks'", call));
                     ticks = v;
                 }
                 TickVector<T> rows;
                 if (ticks.is_valid()) rows = list_detail::rows_of<T>(ticks, row_class<T>());
                 new (self) List{std::move(rows), T::all_columns()};
             },
             nb::sig(fmt::format("def __init__(self, ticks: collections.abc.Sequence[corvexa.{}] = ...) -> None",
                                 row_name).c_str()))
        .def("__len__", [](const List& l) { return l.rows.size(); })
        .def("__bool__", [](const List& l) { return !l.rows.empty(); })
        .def("__repr__", [](const List& l) { return fmt::format("{}({} rows)", list_name, l.rows.size()); })
        .def("__getitem__",
             [](const List& l, nb::handle index) -> nb::object {
                 const auto n = static_cast<Py_ssize_t>(l.rows.size());
                 if (PySlice_Check(index.ptr())) {
                     Py_ssize_t start = 0, stop = 0, step = 0;
                     if (PySlice_Unpack(index.ptr(), &start, &stop, &step) < 0) throw nb::python_error();
                     const Py_ssize_t count = PySlice_AdjustIndices(n, &start, &stop, step);
                     TickVector<T> rows;
                     rows.reserve(static_cast<std::size_t>(count));
                     for (Py_ssize_t k = 0; k < count; ++k) rows.push_back(l.rows[static_cast<std::size_t>(start + k * step)]);
                     ColumnPresence p{l.presence.columns, std::nullopt, l.presence.single_symbol};
                     if (l.presence.row_symbols)
                         p = std::move(p).with_symbols(list_detail::slice_symbols(*l.presence.row_symbols, start, step, count));
                     return ticks_to_pyclass_list(Ticks<T>{std::move(rows), std::move(p)});
                 }
                 const std::int64_t given = list_detail::to_index(index);
                 const std::int64_t i = given < 0 ? given + n : given;
                 if (i < 0 || i >= n)
                     raise(PyExc_IndexError, fmt::format("{} index {} out of range (len={})", list_name, given, n));
                 return make_row<T>(row_class<T>(), l.rows[static_cast<std::size_t>(i)]);
             })
        .def("__iter__", [](const List& l) { return Iter(l.rows); }, nb::keep_alive<0, 1>())
        .def(
            "to_list",
            [](const List& l) { return rows_to_pylist<T>(l.rows); },
            nb::sig(fmt::format("def to_list(self) -> list[corvexa.{}]", row_name).c_str()),
            "A new plain Python list of the rows: the explicit escape hatch for callers that want a mutable list\n"
            "or must pass the data to an API that accepts only list.")
        .def(
            "to_arrow", [](const List& l) { return slice_to_arrow_table_projected<T>(l.rows, l.presence); },
            nb::sig(kToArrowSig),
            "The rows as a pyarrow.Table holding only the columns the response sent (behind a symbol column when\n"
            "the result names its symbols). Its buffers reach pyarrow, and from there pandas, polars or other\n"
            "Arrow consumers, without a further copy (the Arrow C data interface).")
        .def(
            "to_pandas",
            [](const List& l) {
                return parked_if_ended(
                    [&] { return pyarrow_table_to_pandas(slice_to_arrow_table_projected<T>(l.rows, l.presence)); });
            },
            nb::sig(kToPandasSig),
            "The to_arrow() table as a pandas.DataFrame. Requires pandas and pyarrow: pip install corvexa-py[pandas]")
        .def(
            "to_polars",
            [](const List& l) {
                return parked_if_ended(
                    [&] { return pyarrow_table_to_polars(slice_to_arrow_table_projected<T>(l.rows, l.presence)); });
            },
            nb::sig(kToPolarsSig),
            "The to_arrow() table as a polars.DataFrame. Requires polars and pyarrow: pip install corvexa-py[polars]");
}

}  // namespace corvexa::python
