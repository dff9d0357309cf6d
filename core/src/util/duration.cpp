#include "corvexa/util/duration.hpp"

#include <fmt/format.h>

namespace corvexa {

namespace {

// whole + "." + the fraction's significant digits (of `digits` places), without trailing zeros.
std::string with_fraction(std::uint64_t whole, std::uint64_t frac, int digits, std::string_view unit) {
    std::string out = fmt::format("{}", whole);
    if (frac != 0) {
        std::string f = fmt::format("{:0{}}", frac, digits);
        while (!f.empty() && f.back() == '0') f.pop_back();
        out += '.';
        out += f;
    }
    out += unit;
    return out;
}

}  // namespace

std::string format_duration(Duration d) {
    if (d.secs > 0) return with_fraction(d.secs, d.nanos, 9, "s");
    if (d.nanos >= 1'000'000) return with_fraction(d.nanos / 1'000'000, d.nanos % 1'000'000, 6, "ms");
    if (d.nanos >= 1'000) return with_fraction(d.nanos / 1'000, d.nanos % 1'000, 3, "\u00b5s");
    return fmt::format("{}ns", d.nanos);
}

}  // namespace corvexa
