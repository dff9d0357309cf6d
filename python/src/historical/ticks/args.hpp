#pragma once
// Argument conversion of the row and list constructors: one value at a time, the
// interpreter's own exception on failure, with the note naming the parameter.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvexa::python {

// Each throws nb::python_error with the interpreter's exception: TypeError for a value
// of the wrong type (None included), OverflowError outside the target range.
std::int32_t to_i32(nanobind::handle v);  // "number too large/small to fit in target type"
std::int64_t to_i64(nanobind::handle v);
double to_f64(nanobind::handle v);
std::string to_text(nanobind::handle v);

// Adds the note "while processing '{name}'" to the exception in flight and rethrows it.
[[noreturn]] void rethrow_with_note(nanobind::python_error& e, std::string_view name);

// Raises `type` with `message` as a nb::python_error.
[[noreturn]] void raise(PyObject* type, const std::string& message);

// The name of a keyword argument of `call`, borrowed from `key`. A name with no UTF-8
// form (a lone surrogate) is no parameter's: TypeError as for any unexpected keyword.
std::string_view keyword_name(std::string_view call, nanobind::handle key);

// Keyword-only arguments of `call` (e.g. "TradeTick.__new__()"): the value given for
// each of `names`, or an invalid handle. Positional arguments, unknown keywords and a
// missing `required` name raise TypeError.
std::vector<nanobind::handle> keyword_arguments(std::string_view call, std::span<const std::string_view> names,
                                                std::string_view required, const nanobind::args& args,
                                                const nanobind::kwargs& kwargs);

}  // namespace corvexa::python
