// The `util` submodule (code lookups, timestamps, sequence forms) and the module function
// `split_date_range`. Every function here only converts its arguments and calls the core;
// none releases the interpreter lock, since each returns at once.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "support/coerce.hpp"
#include "support/errors.hpp"
#include "corvexa/kvbe/market_codes.hpp"
#include "corvexa/kvbe/time.hpp"
#include "corvexa/orva/shard/dates.hpp"
#include "support/py_support.hpp"
#include "util_module.hpp"

namespace nb = nanobind;

namespace corvexa::python {
namespace {

constexpr std::int64_t kWireSpan = std::int64_t{1} << 32;

nb::str py_text(std::string_view s) { return nb::str(s.data(), s.size()); }

// One code lookup: the code converted as a signed 32-bit integer, then the table's answer.
template <auto Lookup>
nb::object lookup(nb::handle code) {
    const auto answer = Lookup(coerce_param<PyInt32Arg>(code, "code").value);
    if constexpr (std::is_same_v<std::remove_cv_t<decltype(answer)>, bool>)
        return nb::bool_(answer);
    else
        return py_text(answer);
}

template <auto Lookup>
void def_lookup(nb::module_& util, const char* name, const char* returns, const char* doc) {
    const std::string sig = fmt::format("def {}(code: int) -> {}", name, returns);
    export_function(util, name, &lookup<Lookup>, nb::arg("code"), nb::sig(sig.c_str()), doc);
}

constexpr const char* kCalendarStatusDoc =
    "Name of a calendar-day status code, the `status` column of calendar-day rows: 0 \"open\", 1 \"early_close\", "
    "2 \"full_close\", 3 \"weekend\". Any other code gives \"UNKNOWN\".";

constexpr const char* kTimestampDoc =
    "Combine an Eastern-time YYYYMMDD date and milliseconds of day into Unix epoch milliseconds (UTC, aware of "
    "daylight saving). Fits any pair of a row's date and one of its time-of-day fields (ms_of_day, ms_of_day2, "
    "underlying_ms_of_day, ...). Returns None when the date is absent (0) or either input is out of its domain "
    "(a date that is not a real day in 1900-2100, or ms_of_day outside 0 to 86,399,999).";

constexpr const char* kSignedToUnsignedDoc =
    "Turn a trade sequence number in its signed 32-bit wire form (-2_147_483_648 ..= 2_147_483_647) into its "
    "unsigned monotonic form (0 ..= 2^32 - 1): the same 32 bits read as unsigned. Raises ValueError for a value "
    "outside the signed 32-bit range, and OverflowError for one beyond the signed 64-bit range.";

constexpr const char* kUnsignedToSignedDoc =
    "Turn an unsigned sequence number (0 ..= 2^32 - 1) back into its signed 32-bit wire form; the inverse of "
    "sequence_signed_to_unsigned. Raises ValueError for a value of 2^32 or more, and OverflowError for a negative "
    "value.";

constexpr const char* kSplitDoc =
    "Split an inclusive date range into the bands a history request is sent in. The server refuses a request that "
    "spans more than 365 days, so a longer range is cut into consecutive bands of at most 365 days each, in "
    "ascending order. start and end are inclusive YYYYMMDD strings, the form every history endpoint accepts; a span "
    "of 365 days or less comes back unchanged as one pair. Malformed input, or an end before the start, raises "
    "ValueError.\n\n"
    "Example:\n\n"
    "    >>> split_date_range(\"20200101\", \"20231231\")\n"
    "    [('20200101', '20201230'), ('20201231', '20211230'), ('20211231', '20221230'), "
    "('20221231', '20231230'), ('20231231', '20231231')]";

nb::object timestamp_ms(nb::handle date, nb::handle ms_of_day) {
    const std::int32_t d = coerce_param<PyInt32Arg>(date, "date").value;
    const std::int32_t ms = coerce_param<PyInt32Arg>(ms_of_day, "ms_of_day").value;
    const auto epoch = kvbe::time::date_ms_to_epoch_ms(d, ms);
    if (!epoch) return nb::none();
    return nb::int_(*epoch);
}

std::int64_t sequence_signed_to_unsigned(nb::handle signed_value) {
    const std::int64_t v = coerce_param<PyInt64Arg>(signed_value, "signed_value").value;
    if (v < INT32_MIN || v > INT32_MAX)
        throw nb::value_error(
            fmt::format("sequence_signed_to_unsigned: {} is outside the i32 wire range (-2_147_483_648 ..= "
                        "2_147_483_647)",
                        v)
                .c_str());
    return v < 0 ? v + kWireSpan : v;
}

std::int64_t sequence_unsigned_to_signed(nb::handle unsigned_value) {
    const std::uint64_t v = coerce_param<PyUInt64Arg>(unsigned_value, "unsigned_value").value;
    if (v >= static_cast<std::uint64_t>(kWireSpan))
        throw nb::value_error(
            fmt::format("sequence_unsigned_to_signed: {} is above the unsigned wire range (0 ..= 2^32 - 1)", v)
                .c_str());
    const auto s = static_cast<std::int64_t>(v);
    return s > INT32_MAX ? s - kWireSpan : s;
}

nb::list split_date_range(nb::handle start, nb::handle end) {
    const std::string s = convert_param("start", [&] { return str_text(start); });
    const std::string e = convert_param("end", [&] { return str_text(end); });
    auto bands = orva::shard::split_date_range(s, e);
    // The message quotes the caller's text as given, a NUL character included.
    if (!bands) PyErr(PyExc_ValueError, bands.error().display()).raise();
    nb::list out;
    for (const auto& [from, to] : *bands) out.append(nb::make_tuple(py_text(from), py_text(to)));
    return out;
}

}  // namespace

void register_util_submodule(nb::module_& m) {
    nb::module_ util = nb::steal<nb::module_>(PyModule_New("util"));
    if (!util.is_valid()) throw nb::python_error();
    using namespace kvbe::codes;
    def_lookup<condition_name>(util, "condition_name", "str",
                        "The name of a trade condition code (the `condition` of a trade row); \"UNKNOWN\" for a code outside the table.");
    def_lookup<condition_description>(util, "condition_description", "str",
                        "The description of a trade condition code; \"\" for a code outside the table (and for some inside it).");
    def_lookup<is_cancel>(util, "is_cancel", "bool",
                        "Whether a trade with this condition code cancels an earlier report; False for a code outside the table.");
    def_lookup<updates_volume>(util, "updates_volume", "bool",
                        "Whether a trade with this condition code counts toward the volume; False for a code outside the table.");
    def_lookup<quote_condition_name>(util, "quote_condition_name", "str",
                        "The name of a quote condition code (the `bid_condition` / `ask_condition` of a quote row); \"UNKNOWN\" for a code outside the table.");
    def_lookup<quote_condition_description>(util, "quote_condition_description", "str",
                        "The description of a quote condition code; \"\" for a code outside the table.");
    def_lookup<is_firm>(util, "is_firm", "bool",
                        "Whether a quote with this condition code is firm; False for a code outside the table.");
    def_lookup<is_halted>(util, "is_halted", "bool",
                        "Whether a quote with this condition code marks a trading halt; False for a code outside the table.");
    def_lookup<exchange_name>(util, "exchange_name", "str",
                        "The name of an exchange code (the `exchange`, `bid_exchange` or `ask_exchange` of a row); \"UNKNOWN\" for a code outside the table.");
    def_lookup<exchange_symbol>(util, "exchange_symbol", "str",
                        "The short symbol of an exchange code; \"UNKNOWN\" for a code outside the table.");
    export_function(util, "calendar_status_name", &lookup<calendar_status_name>, nb::arg("code"),
                    nb::sig("def calendar_status_name(code: int) -> str"), kCalendarStatusDoc);
    export_function(util, "timestamp_ms", &timestamp_ms, nb::arg("date"), nb::arg("ms_of_day"),
                    nb::sig("def timestamp_ms(date: int, ms_of_day: int) -> int | None"), kTimestampDoc);
    export_function(util, "sequence_signed_to_unsigned", &sequence_signed_to_unsigned, nb::arg("signed_value"),
                    nb::sig("def sequence_signed_to_unsigned(signed_value: int) -> int"), kSignedToUnsignedDoc);
    export_function(util, "sequence_unsigned_to_signed", &sequence_unsigned_to_signed, nb::arg("unsigned_value"),
                    nb::sig("def sequence_unsigned_to_signed(unsigned_value: int) -> int"),
                    kUnsignedToSignedDoc);

    nb::module_::import_("sys").attr("modules")["corvexa.util"] = util;
    export_attr(m, "util", util);
}

void register_split_date_range(nb::module_& m) {
    export_function(m, "split_date_range", &split_date_range, nb::arg("start"), nb::arg("end"),
                    nb::sig("def split_date_range(start: str, end: str) -> list[tuple[str, str]]"), kSplitDoc);
}

}  // namespace corvexa::python
