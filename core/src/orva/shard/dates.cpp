#include "corvexa/orva/shard/dates.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "corvexa/kvbe/time.hpp"
#include "util/overloaded.hpp"

namespace corvexa::orva::shard {

std::string ChunkError::display() const {
    return std::visit(util::overloaded{
                          [](const InvalidDate& e) { return fmt::format("invalid YYYYMMDD date '{}': {}", e.input, e.detail); },
                          [](const EndBeforeStart& e) { return fmt::format("end date {} is before start date {}", e.end, e.start); },
                      },
                      v);
}

std::expected<Ymd, ChunkError> Ymd::from_yyyymmdd(std::string_view text) {
    const bool eight_digits = text.size() == 8 && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
    if (!eight_digits)
        return std::unexpected(ChunkError{ChunkError::InvalidDate{std::string(text), "must be 8 ASCII digits"}});
    auto num = [&](std::size_t at, std::size_t len) {
        std::uint32_t n = 0;
        for (char c : text.substr(at, len)) n = n * 10 + static_cast<std::uint32_t>(c - '0');
        return n;
    };
    const Ymd d{static_cast<std::int32_t>(num(0, 4)), num(4, 2), num(6, 2)};
    if (!kvbe::time::is_valid_gregorian_date(d.year, d.month, d.day))
        return std::unexpected(ChunkError{ChunkError::InvalidDate{
            std::string(text),
            fmt::format("{:04}-{:02}-{:02} is not a valid Gregorian date in 1900-2100", d.year, d.month, d.day)}});
    return d;
}

std::int64_t Ymd::to_ord() const noexcept { return kvbe::time::civil_to_epoch_days(year, month, day); }

std::string yyyymmdd_of_ord(std::int64_t ord) {
    const auto c = kvbe::time::detail::civil_from_epoch_days(ord);
    return fmt::format("{:04}{:02}{:02}", c.year, c.month, c.day);
}

std::expected<std::vector<std::pair<std::string, std::string>>, ChunkError> split_date_range(std::string_view start,
                                                                                           std::string_view end) {
    auto s = Ymd::from_yyyymmdd(start);
    if (!s) return std::unexpected(std::move(s.error()));
    auto e = Ymd::from_yyyymmdd(end);
    if (!e) return std::unexpected(std::move(e.error()));
    const std::int64_t first = s->to_ord(), last = e->to_ord();
    if (last < first) return std::unexpected(ChunkError{ChunkError::EndBeforeStart{std::string(start), std::string(end)}});

    std::vector<std::pair<std::string, std::string>> out;
    if (last - first <= 364) {
        out.emplace_back(std::string(start), std::string(end));
        return out;
    }
    out.reserve(static_cast<std::size_t>((last - first) / 365 + 1));
    for (std::int64_t d = first; d <= last; d += 365)
        out.emplace_back(yyyymmdd_of_ord(d), yyyymmdd_of_ord(std::min(d + 364, last)));
    return out;
}

}  // namespace corvexa::orva::shard
