#include "historical/ticks/py_row.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "corvexa/columnar/tick_batch.hpp"

namespace nb = nanobind;

namespace corvexa::python {

namespace row_detail {

std::string right_code_text(char32_t code) {
    return columnar::detail::right_text(code).value_or("\xEF\xBF\xBD");
}

char32_t right_code(const std::optional<std::string>& text) {
    if (!text || text->empty()) return 0;
    if (*text == "C" || *text == "P") return static_cast<char32_t>((*text)[0]);
    raise(PyExc_ValueError, fmt::format("right must be \"C\" or \"P\", got {}", text::debug_quote(*text)));
}

std::int32_t day_type_code(const std::string& word) {
    for (std::size_t code = 0; code < kvbe::kDayTypeWords.size(); ++code)
        if (word == kvbe::kDayTypeWords[code]) return static_cast<std::int32_t>(code);
    raise(PyExc_ValueError, fmt::format("status must be one of {}; got {}", fmt::join(kvbe::kDayTypeWords, ", "),
                                        text::debug_quote(word)));
}

std::string day_type_word(std::int32_t code) {
    if (code >= 0 && static_cast<std::size_t>(code) < kvbe::kDayTypeWords.size())
        return std::string(kvbe::kDayTypeWords[static_cast<std::size_t>(code)]);
    return std::to_string(code);
}

}  // namespace row_detail

std::string repr_value(nb::handle v) {
    if (v.is_none()) return "None";
    if (PyFloat_Check(v.ptr())) return text::format_f64(PyFloat_AsDouble(v.ptr()));
    if (PyUnicode_Check(v.ptr())) return text::debug_quote(to_text(v));
    return nb::str(v).c_str();
}

}  // namespace corvexa::python
