#pragma once
// 128-bit integers for widening multiplies and sums that must not overflow. They are a
// GNU extension; __extension__ marks the one place that names the builtin types.

namespace corvexa {

__extension__ typedef unsigned __int128 u128;
__extension__ typedef __int128 i128;

}  // namespace corvexa
