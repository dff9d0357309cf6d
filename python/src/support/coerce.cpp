#include "support/coerce.hpp"
#include "support/py_api.hpp"

#include <array>
#include <cstdio>
#include <limits>
#include <string_view>
#include <type_traits>

#include "corvexa/kvbe/time.hpp"
#include "support/py_support.hpp"

namespace nb = nanobind;

namespace corvexa::python {

namespace {

// Last UTC millisecond of 2100-12-31.
constexpr std::int64_t kLastSupportedMs = 4'133'980'799'999;

nb::object call_method(nb::handle obj, const char* name) {
    nb::object r = nb::steal(PyObject_CallMethod(obj.ptr(), name, nullptr));
    if (!r.is_valid()) throw nb::python_error();
    return r;
}

nb::object call_method(nb::handle obj, const char* name, nb::handle arg) {
    nb::object r = nb::steal(call_method_one_arg(obj.ptr(), nb::str(name).ptr(), arg.ptr()));
    if (!r.is_valid()) throw nb::python_error();
    return r;
}

nb::object get_attr(nb::handle obj, const char* name) {
    nb::object r = nb::steal(PyObject_GetAttrString(obj.ptr(), name));
    if (!r.is_valid()) throw nb::python_error();
    return r;
}

template <class T>
T int_attr(nb::handle obj, const char* name) {
    nb::object v = get_attr(obj, name);
    const long long n = PyLong_AsLongLong(v.ptr());
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    bool fits = false;
    if constexpr (std::is_signed_v<T>) {
        fits = n >= std::numeric_limits<T>::min() && n <= std::numeric_limits<T>::max();
    } else {
        fits = n >= 0 && static_cast<unsigned long long>(n) <= std::numeric_limits<T>::max();
    }
    if (!fits) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        throw nb::python_error();
    }
    return static_cast<T>(n);
}

std::string format_ms_of_day(std::int32_t m) {
    std::array<char, 48> buf{};  // room for four fields of any int32, so nothing is cut
    std::snprintf(buf.data(), buf.size(), "%02d:%02d:%02d.%03d", m / 3'600'000, m / 60'000 % 60, m / 1000 % 60,
                  m % 1000);
    return buf.data();
}

// HH:MM:SS.ffffff from strftime becomes HH:MM:SS.fff; any other shape stays as it is.
std::string cut_to_millis(std::string s) {
    const auto dot = s.find('.');
    if (dot == std::string::npos) return s;
    const std::string_view frac = std::string_view(s).substr(dot + 1);
    if (frac.size() < 3) return s;
    for (char c : frac)
        if (c < '0' || c > '9') return s;
    return s.substr(0, dot + 4);
}

}  // namespace

[[noreturn]] void raise_not_instance(nb::handle obj, const char* target) {
    std::string text;
    if (obj.is_none()) {
        text = "'None' is not an instance of '";
    } else {
        text = "'";
        text += type_name_of(obj);
        text += "' object is not an instance of '";
    }
    text += target;
    text += "'";
    PyErr_SetString(PyExc_TypeError, text.c_str());
    throw nb::python_error();
}

std::string str_text(nb::handle obj) {
    if (!PyUnicode_Check(obj.ptr())) raise_not_instance(obj, "str");
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(obj.ptr(), &n);
    if (!p) throw nb::python_error();
    return std::string(p, static_cast<std::size_t>(n));
}

void add_param_note(nb::python_error& e, const char* name) noexcept {
    nb::handle value = e.value();
    if (!value || !PyObject_HasAttrString(value.ptr(), "add_note")) return;
    std::string note = "while processing '";
    note += name;
    note += "'";
    PyObject* r = PyObject_CallMethod(value.ptr(), "add_note", "s", note.c_str());
    if (r) {
        Py_DECREF(r);
    } else {
        PyErr_Clear();
    }
}

std::optional<std::pair<std::int32_t, std::int32_t>> aware_to_eastern(nb::handle obj) {
    nb::object tz = nb::steal(PyObject_GetAttrString(obj.ptr(), "tzinfo"));
    if (!tz.is_valid()) {
        PyErr_Clear();
        return std::nullopt;
    }
    if (tz.is_none()) return std::nullopt;

    nb::object date_attr = nb::steal(PyObject_GetAttrString(obj.ptr(), "date"));
    if (!date_attr.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        PyErr_SetString(PyExc_ValueError,
                        "a time with a tzinfo has no date to place it in Eastern Time; pass a naive Eastern "
                        "wall-clock time or an aware datetime");
        throw nb::python_error();
    }
    if (call_method(obj, "utcoffset").is_none()) return std::nullopt;

    nb::object utc = get_attr(get_attr(nb::module_::import_("datetime"), "timezone"), "utc");
    nb::object u = call_method(obj, "astimezone", utc);
    const auto year = int_attr<std::int32_t>(u, "year");
    const auto month = int_attr<std::uint32_t>(u, "month");
    const auto day = int_attr<std::uint32_t>(u, "day");
    const auto hour = int_attr<std::int64_t>(u, "hour");
    const auto minute = int_attr<std::int64_t>(u, "minute");
    const auto second = int_attr<std::int64_t>(u, "second");
    const auto micro = int_attr<std::int64_t>(u, "microsecond");

    // Checked: the fields of a value that is not a datetime may be any int64, and a sum
    // that overflows is outside the range, not a wrapped instant inside it.
    std::int64_t utc_ms = 0, time_ms = 0;
    const bool overflowed =
        __builtin_mul_overflow(kvbe::time::civil_to_epoch_days(year, month, day), std::int64_t{86'400'000}, &utc_ms) ||
        __builtin_mul_overflow(hour, std::int64_t{60}, &time_ms) || __builtin_add_overflow(time_ms, minute, &time_ms) ||
        __builtin_mul_overflow(time_ms, std::int64_t{60}, &time_ms) || __builtin_add_overflow(time_ms, second, &time_ms) ||
        __builtin_mul_overflow(time_ms, std::int64_t{1000}, &time_ms) ||
        __builtin_add_overflow(time_ms, micro / 1000, &time_ms) ||
        __builtin_add_overflow(utc_ms, time_ms, &utc_ms);
    if (overflowed || utc_ms < 0 || utc_ms > kLastSupportedMs) {
        nb::object r = nb::steal(PyObject_Repr(obj.ptr()));
        if (!r.is_valid()) throw nb::python_error();
        std::string text = str_text(r) + " is outside the supported date range";
        PyErr_SetString(PyExc_ValueError, text.c_str());
        throw nb::python_error();
    }
    const auto t = static_cast<std::uint64_t>(utc_ms);
    return std::pair{kvbe::time::timestamp_to_date(t), kvbe::time::timestamp_to_ms_of_day(t)};
}

PyDateArg PyDateArg::from(nb::handle obj) {
    if (PyUnicode_Check(obj.ptr())) return {str_text(obj)};
    if (auto eastern = aware_to_eastern(obj)) return {std::to_string(eastern->first)};
    return {str_text(call_method(obj, "strftime", nb::str("%Y%m%d")))};
}

PyTimeArg PyTimeArg::from(nb::handle obj) {
    if (PyUnicode_Check(obj.ptr())) return {str_text(obj)};
    if (auto eastern = aware_to_eastern(obj)) return {format_ms_of_day(eastern->second)};
    return {cut_to_millis(str_text(call_method(obj, "strftime", nb::str("%H:%M:%S.%f"))))};
}

PyStringArg PyStringArg::from(nb::handle obj) {
    if (PyUnicode_Check(obj.ptr())) return {str_text(obj)};
    nb::object value = nb::steal(PyObject_GetAttrString(obj.ptr(), "value"));
    if (!value.is_valid()) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "expected str or enum value");
        throw nb::python_error();
    }
    return {str_text(value)};
}

[[noreturn]] void raise_unexpected_entry(nb::handle item, std::string_view expected, std::string_view tail) {
    const std::string found = item.is_none() ? std::string("None") : type_name_of(item);
    std::string text = "expected ";
    text += expected;
    text += ", got ";
    text += found;
    text += tail;
    PyErr_SetString(PyExc_TypeError, text.c_str());
    throw nb::python_error();
}

namespace {

// The error `each` raised for entry `index` of `name`, its text behind the entry's place.
// Only the plain classes the converters raise are rewritten: a subclass may take other
// arguments than one text.
[[noreturn]] void rethrow_at_place(nb::python_error& e, const char* name, std::size_t index) {
    PyObject* type = e.type().ptr();
    if (type != PyExc_TypeError && type != PyExc_ValueError) throw;
    nb::object text = nb::steal(PyObject_Str(e.value().ptr()));
    if (!text) throw nb::python_error();
    const std::string placed = std::string(name) + "[" + std::to_string(index) + "]: " + str_text(text);
    PyErr_SetString(type, placed.c_str());
    throw nb::python_error();
}

}  // namespace

void detail::walk_entries(nb::handle seq, const char* name, OtherSequences other, EntryFn fn, void* each) {
    std::size_t index = 0;
    const auto visit = [&](nb::handle item) {
        if (index > 0 && index % kListSlice == 0) let_waiting_threads_run();
        try {
            fn(each, item);
        } catch (nb::python_error& e) {
            rethrow_at_place(e, name, index);
        }
        ++index;
    };
    if (PyTuple_CheckExact(seq.ptr())) {
        const Py_ssize_t n = PyTuple_Size(seq.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) visit(PyTuple_GetItem(seq.ptr(), i));
        return;
    }
    if (other == OtherSequences::ByIndex) {
        const Py_ssize_t n = PySequence_Size(seq.ptr());
        if (n < 0) throw nb::python_error();
        for (Py_ssize_t i = 0; i < n; ++i) {
            const nb::object item = nb::steal(PySequence_GetItem(seq.ptr(), i));
            if (!item) throw nb::python_error();
            visit(item);
        }
        return;
    }
    const nb::object it = nb::steal(PyObject_GetIter(seq.ptr()));
    if (!it) throw nb::python_error();
    while (const nb::object item = nb::steal(PyIter_Next(it.ptr()))) visit(item);
    if (PyErr_Occurred()) throw nb::python_error();
}

PySymbols PySymbols::from(nb::handle obj, const char* name) {
    if (PyUnicode_Check(obj.ptr())) return {{str_text(obj)}};
    if (!PySequence_Check(obj.ptr())) raise_not_instance(obj, "Sequence");
    // A list's items are taken at once, so that what another thread does to the list while
    // the lock is handed over between slices reaches none of them; any other sequence is
    // read by index, as a loop over it would be.
    const nb::object whole = items_taken_whole(obj);
    const nb::handle seq = whole ? nb::handle(whole) : obj;
    PySymbols out;
    // Another sequence's length is what its own code says: the walk asks it for each
    // place up to that, and only what it gives is kept.
    if (whole) out.symbols.reserve(static_cast<std::size_t>(PyTuple_Size(whole.ptr())));
    walk_entries(seq, name, OtherSequences::ByIndex, [&](nb::handle item) {
        if (!PyUnicode_Check(item.ptr())) raise_unexpected_entry(item, "str");
        out.symbols.push_back(str_text(item));
    });
    return out;
}

namespace {

// An int (or an object with `__index__`) within [lo, hi]; OverflowError outside.
long long index_in_range(nb::handle obj, long long lo, long long hi) {
    nb::object index = nb::steal(PyNumber_Index(obj.ptr()));
    if (!index) throw nb::python_error();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow > 0 || (overflow == 0 && v > hi)) {
        PyErr_SetString(PyExc_OverflowError, "number too large to fit in target type");
        throw nb::python_error();
    }
    if (overflow < 0 || v < lo) {
        PyErr_SetString(PyExc_OverflowError, "number too small to fit in target type");
        throw nb::python_error();
    }
    return v;
}

}  // namespace

PyInt32Arg PyInt32Arg::from(nb::handle obj) {
    return PyInt32Arg{static_cast<std::int32_t>(index_in_range(obj, INT32_MIN, INT32_MAX))};
}

PyInt64Arg PyInt64Arg::from(nb::handle obj) {
    return PyInt64Arg{static_cast<std::int64_t>(index_in_range(obj, INT64_MIN, INT64_MAX))};
}

PyUInt64Arg PyUInt64Arg::from(nb::handle obj) {
    nb::object index = nb::steal(PyNumber_Index(obj.ptr()));
    if (!index) throw nb::python_error();
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
    return PyUInt64Arg{static_cast<std::uint64_t>(v)};
}

PyFloatArg PyFloatArg::from(nb::handle obj) {
    const double v = PyFloat_AsDouble(obj.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return PyFloatArg{v};
}

PyFlagArg PyFlagArg::from(nb::handle obj) {
    if (PyBool_Check(obj.ptr())) return PyFlagArg{obj.ptr() == Py_True};
    // NumPy's boolean scalar, recognised by its type so NumPy is never imported here.
    nb::handle type = nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())));
    nb::object module = nb::steal(PyObject_GetAttrString(type.ptr(), "__module__"));
    if (!module) PyErr_Clear();
    const std::string name = type_name_of(obj);
    const std::string_view short_name = std::string_view(name).substr(std::string_view(name).rfind('.') + 1);
    const char* module_name =
        module && PyUnicode_Check(module.ptr()) ? PyUnicode_AsUTF8AndSize(module.ptr(), nullptr) : nullptr;
    if (!module_name) PyErr_Clear();
    if (module_name && std::string_view(module_name) == "numpy" &&
        (short_name == "bool_" || short_name == "bool")) {
        const int truth = PyObject_IsTrue(obj.ptr());
        if (truth < 0) throw nb::python_error();
        return PyFlagArg{truth == 1};
    }
    raise_not_instance(obj, "bool");
}

}  // namespace corvexa::python
