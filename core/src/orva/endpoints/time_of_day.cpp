#include "corvexa/orva/endpoints/time_of_day.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "corvexa/util/text.hpp"

namespace corvexa::orva::endpoints {

namespace {

struct Clock {
    std::uint64_t h, m, s, ms;
};

std::string canonical(const Clock& c) { return fmt::format("{:02}:{:02}:{:02}.{:03}", c.h, c.m, c.s, c.ms); }

std::optional<Clock> read_clock(std::string_view t) {
    std::string_view fields[3];
    std::size_t count = 0;
    for (std::size_t from = 0;;) {
        const std::size_t colon = t.find(':', from);
        if (count == 3) return std::nullopt;
        fields[count++] = t.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from);
        if (colon == std::string_view::npos) break;
        from = colon + 1;
    }
    if (count < 2) return std::nullopt;
    const auto h = text::parse_unsigned(fields[0]), m = text::parse_unsigned(fields[1]);
    if (!h || !m) return std::nullopt;
    Clock c{*h, *m, 0, 0};
    if (count == 3) {
        std::string_view sec = fields[2];
        if (const std::size_t dot = sec.find('.'); dot != std::string_view::npos) {
            const std::string_view frac = sec.substr(dot + 1);
            if (frac.empty() || frac.size() > 3) return std::nullopt;
            const auto n = text::parse_unsigned(frac);
            if (!n) return std::nullopt;
            c.ms = *n * (frac.size() == 1 ? 100 : frac.size() == 2 ? 10 : 1);
            sec = sec.substr(0, dot);
        }
        const auto s = text::parse_unsigned(sec);
        if (!s) return std::nullopt;
        c.s = *s;
    }
    if (c.h > 23 || c.m > 59 || c.s > 59 || c.ms > 999) return std::nullopt;
    return c;
}

}  // namespace

std::string normalize_time_of_day(std::string_view text) {
    if (text.empty()) return {};
    if (std::ranges::all_of(text, [](char ch) { return ch >= '0' && ch <= '9'; })) {
        const auto v = text::parse_unsigned(text);
        if (!v || *v >= 86'400'000) return std::string(text);
        return canonical({*v / 3'600'000, *v % 3'600'000 / 60'000, *v % 60'000 / 1'000, *v % 1'000});
    }
    if (auto c = read_clock(text)) return canonical(*c);
    return std::string(text);
}

}  // namespace corvexa::orva::endpoints
