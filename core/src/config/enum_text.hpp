#pragma once
// Text forms of the configuration's enumerations, as tables.
#include <optional>
#include <span>
#include <string_view>

namespace corvexa::config::detail {

template <class E>
struct EnumText {
    E value;
    std::string_view text;
};

template <class E>
std::optional<E> find_by_text(std::span<const EnumText<E>> table, std::string_view text) noexcept {
    for (const auto& row : table)
        if (row.text == text) return row.value;
    return std::nullopt;
}

template <class E>
std::string_view text_of(std::span<const EnumText<E>> table, E value) noexcept {
    for (const auto& row : table)
        if (row.value == value) return row.text;
    return {};
}

}  // namespace corvexa::config::detail
