#include "corvexa/orva/shard/plan.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "corvexa/gen/queries.hpp"
#include "corvexa/observability/log.hpp"
#include "corvexa/orva/shard/dates.hpp"
#include "corvexa/util/int128.hpp"
#include "corvexa/util/text.hpp"

namespace corvexa::orva::shard {

namespace {

constexpr std::string_view kTarget = "corvexa::orva::shard";
constexpr std::int64_t kMsPerDay = 86'400'000;
constexpr std::int64_t kSessionWindowMs = 23'400'000;  // 09:30 to 16:00
constexpr std::int64_t kSliceMs = 300'000;             // the smallest time band: 5 minutes
constexpr std::uint64_t kSmallBarGrid = 10'000'000;

struct Skip {
    ShardSkipReason reason;
};

std::int64_t as_i64(std::size_t n) noexcept {
    return static_cast<std::int64_t>(std::min<std::size_t>(n, static_cast<std::size_t>(INT64_MAX)));
}

char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
    return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool all_digits(std::string_view t) noexcept {
    return std::ranges::all_of(t, [](char c) { return c >= '0' && c <= '9'; });
}

// Band i of `count` over first..=last covers first + ⌊i·span/count⌋ up to the next
// band's start minus one.
template <class Format>
std::vector<ShardBand> bands(ShardBand::Kind kind, std::int64_t first, std::int64_t last, std::int64_t count,
                             const std::optional<std::string>& right, Format format) {
    std::vector<ShardBand> out;
    if (count < 1) return out;
    out.reserve(static_cast<std::size_t>(count));
    const i128 span = static_cast<i128>(last) - first + 1;
    auto edge = [&](std::int64_t i) { return static_cast<std::int64_t>(first + i * span / count); };
    for (std::int64_t i = 0; i < count; ++i)
        out.push_back(ShardBand{kind, right, format(edge(i)), format(edge(i + 1) - 1)});
    return out;
}

std::string hms_of_ms(std::int64_t m) {
    return fmt::format("{:02}:{:02}:{:02}.{:03}", m / 3'600'000, m % 3'600'000 / 60'000, m % 60'000 / 1'000, m % 1'000);
}

ShardPlan by_right(ShardPlan calls, ShardPlan puts) {
    calls.insert(calls.end(), std::make_move_iterator(puts.begin()), std::make_move_iterator(puts.end()));
    return calls;
}

std::expected<ShardPlan, Skip> time_plan(std::int64_t width, const ShardQuery& q) {
    if (!q.start_time || !q.end_time) return std::unexpected(Skip{ShardSkipReason::NoCutAxis});
    if (width < 2) return std::unexpected(Skip{ShardSkipReason::WidthUnderTwo});
    const auto a = parse_ms_of_day(*q.start_time);
    if (!a) return std::unexpected(Skip{ShardSkipReason::WindowUnparsable});
    const auto b = parse_ms_of_day(*q.end_time);
    if (!b || *b <= *a) return std::unexpected(Skip{ShardSkipReason::WindowUnparsable});
    // A window of bars is anchored at its start; cutting it would shift every bar.
    if (!is_tick_pull(q)) return std::unexpected(Skip{ShardSkipReason::BoundedIntervalBars});

    const std::int64_t slices = (*b - *a + 1) / kSliceMs;
    if (splittable_by_right(q)) {
        const std::int64_t per = std::max<std::int64_t>(1, std::min(width / 2, slices));
        return by_right(time_bands(*a, *b, per, std::string("call")), time_bands(*a, *b, per, std::string("put")));
    }
    const std::int64_t n = std::min(width, slices);
    if (n < 2) return std::unexpected(Skip{ShardSkipReason::TooNarrow});
    return time_bands(*a, *b, n, std::nullopt);
}

bool bar_grid_small(std::int64_t days, const ShardQuery& q) {
    if (chain_cross_product(q) || !q.interval) return false;
    const auto iv = interval_ms(*q.interval);
    if (!iv) return false;
    std::int64_t window = kSessionWindowMs;
    if (q.start_time && q.end_time) {
        const auto a = parse_ms_of_day(*q.start_time), b = parse_ms_of_day(*q.end_time);
        if (a && b && *b > *a) window = *b - *a;
    }
    const auto bars_per_day = static_cast<std::uint64_t>(window / std::max<std::int64_t>(*iv, 1) + 1);
    std::uint64_t estimate = 0;
    const bool overflow = __builtin_mul_overflow(static_cast<std::uint64_t>(days), bars_per_day, &estimate);
    return !overflow && estimate < kSmallBarGrid;
}

std::expected<ShardPlan, Skip> date_plan(std::int64_t width, std::string_view endpoint, const ShardQuery& q,
                                         std::int64_t s, std::int64_t e) {
    const std::int64_t days = e - s + 1;
    if (width < 2) return std::unexpected(Skip{ShardSkipReason::WidthUnderTwo});
    if (bar_grid_small(days, q)) return std::unexpected(Skip{ShardSkipReason::BarGridSmall});

    const bool tick = is_tick_pull(q);
    if (splittable_by_right(q) && days < width && (!tick || 2 * days <= width)) {
        const std::int64_t per = std::max<std::int64_t>(1, std::min(width / 2, days));
        return by_right(date_bands(s, e, per, std::string("call")), date_bands(s, e, per, std::string("put")));
    }
    // A tick pull over a chain gets one band per day: the request semaphore, not the
    // width, bounds how many run at once.
    const bool per_day = tick && chain_cross_product(q) && endpoint.find("at_time") == std::string_view::npos;
    const std::int64_t n = per_day ? days : std::min(width, days);
    if (n < 2) return std::unexpected(Skip{ShardSkipReason::TooNarrow});
    return date_bands(s, e, n, std::nullopt);
}

std::expected<ShardPlan, Skip> plan(const PlanContext& ctx, std::string_view endpoint, const ShardQuery& q) {
    const std::int64_t width = as_i64(fan_out_width(ctx));
    // Inside our own delivery handler the pull's bands may hold every permit; a sharded
    // request there could never get one.
    if (ctx.in_delivery_handler) return std::unexpected(Skip{ShardSkipReason::InDeliveryHandler});
    const proto::EndpointDesc* desc = proto::find_endpoint(endpoint);
    if (desc == nullptr || desc->shard == proto::ShardClass::None)
        return std::unexpected(Skip{ShardSkipReason::NotShardable});
    if (desc->shard == proto::ShardClass::Chain && !chain_cross_product(q))
        return std::unexpected(Skip{ShardSkipReason::BarGridSmall});

    if (!q.start_date) {
        if (q.date && !q.end_date) return time_plan(width, q);
        return std::unexpected(Skip{ShardSkipReason::NoCutAxis});
    }
    const auto s = Ymd::from_yyyymmdd(*q.start_date);
    if (!s || !q.end_date) return std::unexpected(Skip{ShardSkipReason::NoCutAxis});
    const auto e = Ymd::from_yyyymmdd(*q.end_date);
    if (!e) return std::unexpected(Skip{ShardSkipReason::NoCutAxis});
    const std::int64_t first = s->to_ord(), last = e->to_ord();
    if (last < first || q.date) return std::unexpected(Skip{ShardSkipReason::NoCutAxis});
    if (last == first) return time_plan(width, q);
    return date_plan(width, endpoint, q, first, last);
}

}  // namespace

std::string_view reason_text(ShardSkipReason r) noexcept {
    switch (r) {
        case ShardSkipReason::NotShardable: return "endpoint is not a shardable history endpoint";
        case ShardSkipReason::NoCutAxis: return "request shape has no cut axis";
        case ShardSkipReason::WidthUnderTwo: return "fan-out width under two";
        case ShardSkipReason::WindowUnparsable: return "band window does not parse";
        case ShardSkipReason::BarGridSmall: return "bar grid provably small";
        case ShardSkipReason::TooNarrow: return "window too narrow for two bands";
        case ShardSkipReason::BoundedIntervalBars: return "bounded-interval bars anchor to the window start";
        case ShardSkipReason::InDeliveryHandler: return "issued inside the client's streaming delivery handler";
    }
    return {};
}

std::size_t fan_out_width(const PlanContext& ctx) noexcept {
    const std::size_t pool = std::max<std::size_t>(ctx.pool_size, 1);
    if (!ctx.shard_concurrency) return pool;
    if (*ctx.shard_concurrency == 0) return 1;
    return std::min<std::size_t>(*ctx.shard_concurrency, pool);
}

std::optional<ShardPlan> auto_plan(const PlanContext& ctx, std::string_view endpoint, const ShardQuery& q) {
    if (ctx.bulk_fetch == config::BulkFetchPolicy::Off) return std::nullopt;
    auto result = plan(ctx, endpoint, q);
    if (!result) {
        log::debug(kTarget, "bulk fetch not sharded — running on a single stream",
                   {{"endpoint", std::string(endpoint)}, {"reason", std::string(reason_text(result.error().reason))}});
        return std::nullopt;
    }
    const bool time = result->front().kind == ShardBand::Kind::Time;
    log::debug(kTarget, "bulk fetch sharded across the request pool",
               {{"endpoint", std::string(endpoint)},
                {"axis", std::string(time ? "time" : "date")},
                {"shards", static_cast<std::uint64_t>(result->size())}});
    return std::move(*result);
}

std::vector<ShardBand> date_bands(std::int64_t first, std::int64_t last, std::int64_t count,
                                  const std::optional<std::string>& right) {
    return bands(ShardBand::Kind::Date, first, last, count, right, yyyymmdd_of_ord);
}

std::vector<ShardBand> time_bands(std::int64_t first, std::int64_t last, std::int64_t count,
                                  const std::optional<std::string>& right) {
    return bands(ShardBand::Kind::Time, first, last, count, right, hms_of_ms);
}

std::optional<std::int64_t> interval_ms(std::string_view raw) {
    const std::string_view t = text::trim(raw);
    if (t.empty() || ascii_iequals(t, "tick")) return std::nullopt;

    std::int64_t unit = 1;
    std::string_view number = t;
    if (!all_digits(t)) {
        if (t.ends_with("ms")) number.remove_suffix(2);
        else {
            switch (t.back()) {
                case 'h': unit = 3'600'000; break;
                case 's': unit = 1'000; break;
                case 'm': unit = 60'000; break;
                default: return std::nullopt;
            }
            number.remove_suffix(1);
        }
        if (number.starts_with('-')) return std::nullopt;  // never at least 1
    }
    const auto n = text::parse_unsigned(number, static_cast<std::uint64_t>(INT64_MAX));
    if (!n || *n < 1) return std::nullopt;
    std::int64_t out = 0;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(*n), unit, &out)) return std::nullopt;
    return out;
}

bool is_tick_pull(const ShardQuery& q) {
    if (!q.interval) return true;
    const std::string_view t = text::trim(*q.interval);
    return t.empty() || ascii_iequals(t, "tick");
}

std::optional<std::int64_t> parse_ms_of_day(std::string_view t) {
    if (!t.empty() && all_digits(t)) {
        const auto v = text::parse_unsigned(t);
        if (!v || *v >= static_cast<std::uint64_t>(kMsPerDay)) return std::nullopt;
        return static_cast<std::int64_t>(*v);
    }
    std::vector<std::string_view> parts;
    for (std::size_t from = 0;;) {
        const std::size_t colon = t.find(':', from);
        parts.push_back(t.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from));
        if (colon == std::string_view::npos || parts.size() > 3) break;
        from = colon + 1;
    }
    if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
    const auto h = text::parse_unsigned(parts[0]), m = text::parse_unsigned(parts[1]);
    if (!h || !m) return std::nullopt;
    std::uint64_t s = 0, ms = 0;
    if (parts.size() == 3) {
        std::string_view sec = parts[2];
        if (const std::size_t dot = sec.find('.'); dot != std::string_view::npos) {
            const std::string_view frac = sec.substr(dot + 1);
            if (frac.empty() || frac.size() > 3 || !all_digits(frac))
                return std::nullopt;
            ms = *text::parse_unsigned(frac) * (frac.size() == 1 ? 100 : frac.size() == 2 ? 10 : 1);
            sec = sec.substr(0, dot);
        }
        const auto sv = text::parse_unsigned(sec);
        if (!sv) return std::nullopt;
        s = *sv;
    }
    if (*h > 23 || *m > 59 || s > 59 || ms > 999) return std::nullopt;
    return static_cast<std::int64_t>(((*h * 60 + *m) * 60 + s) * 1000 + ms);
}

bool chain_cross_product(const ShardQuery& q) {
    return q.expiration && (*q.expiration == "*" || !q.strike || *q.strike == "*");
}

bool splittable_by_right(const ShardQuery& q) { return chain_cross_product(q) && (!q.right || *q.right == "both"); }

}  // namespace corvexa::orva::shard
