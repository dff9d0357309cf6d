#pragma once
// The arguments of one endpoint request as the Python surface takes them: each parameter
// converted by its coercion (from the endpoint table) into the value its core builder
// setter takes.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvexa::python {

// A list of texts only ever comes from the symbols coercion.
using ParamValue = std::variant<std::string, std::int32_t, std::uint64_t, bool, double, std::vector<std::string>>;

enum class Coercion { Text, Date, Time, Int32, UInt64, Flag, Float, Symbols };

// What a view method returns: the typed list, or a plain list of row objects.
enum class Rows { Typed, Plain };

using Names = std::span<const std::string_view>;

// The converted values of one request: required texts, then each keyword-only value or
// absent, in the endpoint's orders. A required symbol list lives in `symbols`; its text
// slot stays empty.
struct RequestArgs {
    std::vector<std::string> required;
    std::vector<std::string> symbols;
    std::vector<std::optional<ParamValue>> optional;
};

// One endpoint: its parameters in call order and how each converts.
struct EndpointRow {
    const char* name;
    Names required;
    Names optional;
    bool fans_out = false;  // the planner may cut a pull into concurrent bands
    std::span<const Coercion> required_coercions = {};
    std::span<const Coercion> optional_coercions = {};
};

// Converts `obj` by `coercion`; a refusal carries the note "while processing '{noted}'",
// the name the caller passed the value under (a setter's `value`).
ParamValue coerce_as(Coercion coercion, nanobind::handle obj, const char* noted,
                     const char* entries = nullptr);

inline std::string text_of(const ParamValue& v) { return std::get<std::string>(v); }

// Stores a converted required value in its slot (a symbol list in `args.symbols`).
inline void store_required(RequestArgs& args, std::size_t index, ParamValue v) {
    if (auto* list = std::get_if<std::vector<std::string>>(&v)) {
        args.symbols = std::move(*list);
        args.required[index].clear();
    } else {
        args.required[index] = std::get<std::string>(std::move(v));
    }
}

// The request of `row` from its bound arguments, required ones first; a keyword-only
// None is absent (the builder keeps its starting value).
RequestArgs convert_arguments(const EndpointRow& row, std::span<const nanobind::handle> bound);

}  // namespace corvexa::python
