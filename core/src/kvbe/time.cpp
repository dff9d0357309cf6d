#include "corvexa/kvbe/time.hpp"

#include <limits>

// The conversions are header-only so the decoders can inline them per cell. Evaluating
// them here at compile time, at the extremes of their argument types, makes the compiler
// prove that no input reaches signed overflow or an out-of-range table index.
namespace corvexa::kvbe::time {
namespace {

using I32 = std::numeric_limits<std::int32_t>;
using I64 = std::numeric_limits<std::int64_t>;
using U32 = std::numeric_limits<std::uint32_t>;
using U64 = std::numeric_limits<std::uint64_t>;

template <auto V>
constexpr bool evaluates = true;

static_assert(evaluates<civil_to_epoch_days(I32::min(), 0, 0)>);
static_assert(evaluates<civil_to_epoch_days(I32::max(), U32::max(), U32::max())>);
static_assert(evaluates<eastern_offset_ms_at(I64::min())>);
static_assert(evaluates<eastern_offset_ms_at(I64::max())>);
static_assert(evaluates<timestamp_to_date(U64::max())>);
static_assert(evaluates<timestamp_to_ms_of_day(U64::max())>);
static_assert(evaluates<timestamp_to_date(U64::max() / 2 + 1)>);
static_assert(!date_ms_to_epoch_ms(I32::max(), I32::min()) && date_ms_to_epoch_ms(21001231, 86'399'999));
static_assert(evaluates<is_valid_yyyymmdd(I32::min())>);
static_assert(evaluates<is_valid_yyyymmdd(I32::max())>);
static_assert(evaluates<is_valid_gregorian_date(2100, U32::max(), U32::max())>);

}  // namespace
}  // namespace corvexa::kvbe::time
