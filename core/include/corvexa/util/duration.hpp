#pragma once
// A non-negative span of time exact to the nanosecond: whole seconds plus nanoseconds.
// Arithmetic saturates instead of wrapping, so "no deadline" and huge retry caps never
// overflow into a short wait.
#include <chrono>
#include <compare>
#include <cstdint>
#include <string>

#include "corvexa/util/int128.hpp"

namespace corvexa {

struct Duration {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;  // 0 ..= 999'999'999

    static constexpr std::uint32_t kNanosPerSec = 1'000'000'000;

    static constexpr Duration zero() noexcept { return {}; }
    static constexpr Duration max() noexcept { return {UINT64_MAX, kNanosPerSec - 1}; }
    static constexpr Duration from_secs(std::uint64_t s) noexcept { return {s, 0}; }
    static constexpr Duration from_millis(std::uint64_t ms) noexcept {
        return {ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1'000'000u};
    }
    static constexpr Duration from_micros(std::uint64_t us) noexcept {
        return {us / 1'000'000, static_cast<std::uint32_t>(us % 1'000'000) * 1000u};
    }
    static constexpr Duration from_nanos(std::uint64_t ns) noexcept {
        return {ns / kNanosPerSec, static_cast<std::uint32_t>(ns % kNanosPerSec)};
    }
    // From a 128-bit nanosecond count; saturates at Duration::max().
    static constexpr Duration from_nanos_u128(u128 ns) noexcept {
        const u128 s = ns / kNanosPerSec;
        if (s > UINT64_MAX) return max();
        return {static_cast<std::uint64_t>(s), static_cast<std::uint32_t>(ns % kNanosPerSec)};
    }

    constexpr bool is_zero() const noexcept { return secs == 0 && nanos == 0; }
    constexpr u128 as_nanos() const noexcept { return static_cast<u128>(secs) * kNanosPerSec + nanos; }
    // Saturating conversions to 64-bit counts.
    constexpr std::uint64_t as_nanos_u64() const noexcept {
        const u128 n = as_nanos();
        return n > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(n);
    }
    constexpr std::uint64_t as_millis_u64() const noexcept {
        const u128 n = as_nanos() / 1'000'000;
        return n > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(n);
    }

    constexpr Duration saturating_add(Duration o) const noexcept { return from_nanos_u128(as_nanos() + o.as_nanos()); }
    constexpr Duration saturating_sub(Duration o) const noexcept {
        const u128 a = as_nanos(), b = o.as_nanos();
        return a <= b ? zero() : from_nanos_u128(a - b);
    }

    // Saturating conversion to a std::chrono duration usable as a timer expiry offset.
    constexpr std::chrono::nanoseconds to_chrono() const noexcept {
        const u128 n = as_nanos();
        constexpr u128 cap = static_cast<u128>(INT64_MAX);
        return std::chrono::nanoseconds(static_cast<std::int64_t>(n > cap ? cap : n));
    }
    template <class Rep, class Period>
    static constexpr Duration from_chrono(std::chrono::duration<Rep, Period> d) noexcept {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
        return ns <= 0 ? zero() : from_nanos(static_cast<std::uint64_t>(ns));
    }

    friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
};

// The debug form of a duration: the largest of s, ms, µs, ns in which the whole part is
// at least 1 (ns for zero), a decimal fraction without trailing zeros, then the unit:
// "250ms", "30s", "1.5s", "0ns".
std::string format_duration(Duration d);

}  // namespace corvexa
