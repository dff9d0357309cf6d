#pragma once
// A copy of a variant that a refused allocation leaves whole.
//
// The standard library takes a variant whose alternatives all move without throwing
// (text, vectors, numbers, plain structs) to be one that never lacks a value. Its copy
// constructor starts the copy with no value and copies the alternative in place; when that
// copy throws (the text's memory refused), the half-made copy is destroyed as though it
// held a value, which in optimised code jumps through a table at a slot that does not
// exist. copy_variant copies the alternative outside any variant and moves it in, which
// cannot throw: a refusal throws std::bad_alloc before the copy exists.
#include <type_traits>
#include <utility>
#include <variant>

namespace corvexa::util {

template <class V>
V copy_variant(const V& v) {
    return std::visit(
        [](const auto& held) -> V {
            using Held = std::remove_cvref_t<decltype(held)>;
            static_assert(std::is_nothrow_move_constructible_v<Held>);
            Held copy(held);
            return V(std::in_place_type<Held>, std::move(copy));
        },
        v);
}

}  // namespace corvexa::util
