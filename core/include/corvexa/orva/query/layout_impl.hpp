#pragma once
// The definition of query_layout<Query>(): the generic per-query steps bound to one
// layout. Included by the generated source that instantiates it for every layout.
#include "corvexa/orva/client/builder_start.hpp"
#include "corvexa/orva/endpoints/wire_form.hpp"
#include "corvexa/orva/query/layout.hpp"
#include "corvexa/orva/shard/plan.hpp"

namespace corvexa::orva {

namespace detail {

template <class Query, class V>
void set_named_value(Query& query, std::string_view name, V value) {
    Query::for_each_field(query, [&](std::string_view field_name, int, auto& field) {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field)>, std::optional<V>>)
            if (field_name == name) field = value;
    });
}

}  // namespace detail

template <class Query>
const QueryLayout& query_layout() noexcept {
    static constexpr QueryLayout layout{
        .create = []() -> void* { return new Query(); },
        .copy = [](const void* q) -> void* { return new Query(*static_cast<const Query*>(q)); },
        .destroy = [](void* q) noexcept { delete static_cast<Query*>(q); },
        .start =
            [](void* q, const builders::BuilderSpec& spec, std::span<const std::string_view> required,
               std::span<const std::string> symbols) {
                *static_cast<Query*>(q) = start_query<Query>(spec, required, symbols);
            },
        .set_text = [](void* q, std::string_view name,
                       std::string_view value) { set_query_text(*static_cast<Query*>(q), name, value); },
        .set_int32 = [](void* q, std::string_view name,
                        std::int32_t value) { detail::set_named_value(*static_cast<Query*>(q), name, value); },
        .set_number = [](void* q, std::string_view name,
                         double value) { detail::set_named_value(*static_cast<Query*>(q), name, value); },
        .set_flag = [](void* q, std::string_view name,
                       bool value) { detail::set_named_value(*static_cast<Query*>(q), name, value); },
        .check_dates = [](std::span<const std::string_view> names,
                          const void* q) { return endpoints::check_dates(names, *static_cast<const Query*>(q)); },
        .to_wire_form = [](void* q) { return endpoints::to_wire_form(*static_cast<Query*>(q)); },
        .split_symbols = [](void* q,
                            std::string_view mode) { return endpoints::split_symbols(*static_cast<Query*>(q), mode); },
        .shard_query = [](const void* q) { return shard::shard_query_of(*static_cast<const Query*>(q)); },
        .apply_band = [](void* q, const ShardBand& band) { shard::apply_band(*static_cast<Query*>(q), band); },
        .encoded_len = [](const void* q) noexcept { return static_cast<const Query*>(q)->encoded_len(); },
        .encode_raw = [](const void* q, wire::Buffer& out) { static_cast<const Query*>(q)->encode_raw(out); },
    };
    return layout;
}

}  // namespace corvexa::orva
