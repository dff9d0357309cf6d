#pragma once
// Conversion of the loosely typed date, time, text and symbol arguments of the Python
// surface into the texts the core builders take. Only the form is normalised: whether a
// date is real or a symbol exists is the core's to check. Every converter runs on the
// calling thread with the interpreter lock held and raises a Python exception (as
// `nanobind::python_error`) on a value it cannot convert.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/visibility.hpp"

namespace corvexa::python {

// A date, normally YYYYMMDD: a str unchanged, an aware datetime as its Eastern date, any
// other object through its strftime("%Y%m%d").
struct PyDateArg {
    std::string text;
    CORVEXA_PY_VISIBLE static PyDateArg from(nanobind::handle obj);
};

// A time of day, normally HH:MM:SS.mmm: a str unchanged, an aware datetime as its
// Eastern time of day, any other object through strftime with microseconds cut to
// milliseconds.
struct PyTimeArg {
    std::string text;
    CORVEXA_PY_VISIBLE static PyTimeArg from(nanobind::handle obj);
};

// Any text parameter: a str, or an object whose `value` is a str (a string-enum member).
struct PyStringArg {
    std::string text;
    CORVEXA_PY_VISIBLE static PyStringArg from(nanobind::handle obj);
};

// A signed 32-bit integer: an int or any object with `__index__`; TypeError for other
// objects, OverflowError outside the type's range ("number too large to fit in target
// type" above it, "number too small to fit in target type" below it).
struct PyInt32Arg {
    std::int32_t value;
    static PyInt32Arg from(nanobind::handle obj);
};

// A signed 64-bit integer, the same way.
struct PyInt64Arg {
    std::int64_t value;
    static PyInt64Arg from(nanobind::handle obj);
};

// An unsigned 64-bit integer, the same way; a negative value is an OverflowError.
struct PyUInt64Arg {
    std::uint64_t value;
    static PyUInt64Arg from(nanobind::handle obj);
};

// A real number as a double, by the interpreter's float conversion (an int converts; a
// str does not); no range check, so NaN and infinities pass.
struct PyFloatArg {
    double value;
    static PyFloatArg from(nanobind::handle obj);
};

// A flag: a bool or NumPy's boolean scalar; TypeError for everything else, ints included.
struct PyFlagArg {
    bool value;
    static PyFlagArg from(nanobind::handle obj);
};

// One symbol (a str) or a sequence of str, in order; the first entry that is no str
// refuses the whole sequence, naming its place ("symbols[7]: expected str, got int"). The
// sequence is walked as walk_entries walks one.
struct PySymbols {
    std::vector<std::string> symbols;
    CORVEXA_PY_VISIBLE static PySymbols from(nanobind::handle obj, const char* name);
};

// How walk_entries reads a sequence that is not an exact tuple.
enum class OtherSequences { ByIndex, ByIteration };

// Calls `each(item)` on every entry of `seq`, in order, with the interpreter lock held,
// handing it to a waiting thread every kListSlice entries (let_waiting_threads_run), so
// that a long sequence leaves another thread's event loop running. An exact tuple is read
// in place; any other sequence by index (`len`, then each place) or by iteration, each
// item held only while `each` runs: what another thread does to a list meanwhile shows as
// it would to a loop over it, so a caller that must not see it walks the list's items
// taken whole (items_taken_whole). A TypeError or ValueError that `each` raises is raised
// again with the entry's place before its text ("ticks[5]: ..."); any other error, and one
// of reading the sequence itself, passes as it is. Needs no library mutex held: the
// handover raises what the interpreter's pending work raises (a signal handler's
// exception), as it is.
template <class Each>
void walk_entries(nanobind::handle seq, const char* name, OtherSequences other, Each&& each);

// The TypeError of an entry that is not what a sequence holds: "expected {expected}, got
// {type name}{tail}" ("got None" for None); walk_entries puts the place before it.
[[noreturn]] void raise_unexpected_entry(nanobind::handle item, std::string_view expected, std::string_view tail = {});

// (Eastern YYYYMMDD, Eastern ms_of_day) of a timezone-aware value; none when the value is
// naive, has no tzinfo, or its tzinfo gives no offset.
std::optional<std::pair<std::int32_t, std::int32_t>> aware_to_eastern(nanobind::handle obj);

void add_param_note(nanobind::python_error& e, const char* name) noexcept;

// Attaches the note "while processing '{name}'" to a Python exception raised by `convert`
// and lets it go on.
template <class F>
auto convert_param(const char* name, F&& convert) -> decltype(convert()) {
    try {
        return convert();
    } catch (nanobind::python_error& e) {
        add_param_note(e, name);
        throw;
    }
}

// The converter named by `T` applied to the argument `name`, which the refusal's note
// names; a sequence's converter names its entries by `entries` (a builder's setter: its
// parameter is `value`, its entries are the setter's own, `symbols[1]`).
template <class T>
T coerce_param(nanobind::handle obj, const char* name, const char* entries = nullptr) {
    const char* place = entries != nullptr ? entries : name;
    return convert_param(name, [&] {
        if constexpr (requires { T::from(obj, place); }) return T::from(obj, place);
        else return T::from(obj);
    });
}

// The TypeError of a value that is not an instance of `target` ("'int' object is not an
// instance of 'str'"; "'None' is not an instance of 'str'").
[[noreturn]] void raise_not_instance(nanobind::handle obj, const char* target);

// The text of a str; any other object raises `raise_not_instance(obj, "str")`.
std::string str_text(nanobind::handle obj);

namespace detail {
using EntryFn = void (*)(void* each, nanobind::handle item);
void walk_entries(nanobind::handle seq, const char* name, OtherSequences other, EntryFn fn, void* each);
}  // namespace detail

template <class Each>
void walk_entries(nanobind::handle seq, const char* name, OtherSequences other, Each&& each) {
    using F = std::remove_reference_t<Each>;
    detail::walk_entries(
        seq, name, other, [](void* f, nanobind::handle item) { (*static_cast<F*>(f))(item); },
        const_cast<void*>(static_cast<const void*>(&each)));
}

}  // namespace corvexa::python
