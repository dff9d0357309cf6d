#pragma once
// How every endpoint builder starts: its required arguments copied verbatim (no trimming,
// no validation), its documented starting values set, everything else left absent. The
// values come from the constructor table (corvexa/gen/builders.hpp); this fills them into
// the endpoint's query by field name, so one body serves every constructor.
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "corvexa/gen/builders.hpp"
#include "corvexa/gen/queries.hpp"

namespace corvexa::orva {

namespace detail {

template <class Field>
void assign_text(Field& field, std::string_view text) {
    using F = std::remove_cvref_t<Field>;
    if constexpr (std::is_same_v<F, std::string> || std::is_same_v<F, std::optional<std::string>>) field = std::string(text);
}

template <class Field>
void assign_flag(Field& field, bool value) {
    if constexpr (std::is_same_v<std::remove_cvref_t<Field>, std::optional<bool>>) field = value;
}

}  // namespace detail

// Puts `text` into the query field a builder parameter names; the four contract
// parameters land in the nested contract. A name the query lacks changes nothing.
template <class Query>
void set_query_text(Query& q, std::string_view name, std::string_view text) {
    Query::for_each_field(q, [&](std::string_view field_name, int, auto& field) {
        using F = std::remove_cvref_t<decltype(field)>;
        if constexpr (std::is_same_v<F, std::optional<proto::ContractSpec>>) {
            if (!builders::is_contract_field(name)) return;
            if (!field) field.emplace();
            if (name == "symbol") field->symbol = std::string(text);
            else if (name == "expiration") field->expiration = std::string(text);
            else if (name == "strike") field->strike = std::string(text);
            else field->right = std::string(text);
        } else if constexpr (std::is_same_v<F, std::vector<std::string>>) {
            // A repeated field takes the text as given; the request splits it when it runs.
            if (field_name == name) field.assign(1, std::string(text));
        } else if (field_name == name) {
            detail::assign_text(field, text);
        }
    });
}

// The query a builder starts with. `required` holds the constructor's required texts in
// table order; `symbols` the symbol list of the snapshot constructors ("symbols").
template <class Query>
Query start_query(const builders::BuilderSpec& spec, std::span<const std::string_view> required,
                  std::span<const std::string> symbols = {}) {
    Query q;
    auto set_text = [&q](std::string_view name, std::string_view text) { set_query_text(q, name, text); };
    for (std::size_t i = 0; i < spec.required.size() && i < required.size(); ++i) {
        if (spec.required[i] == "symbols") continue;
        set_text(spec.required[i], required[i]);
    }
    for (const builders::StartValue& v : spec.defaults) {
        if (!v.is_flag) {
            set_text(v.name, v.text);
            continue;
        }
        Query::for_each_field(q, [&](std::string_view field_name, int, auto& field) {
            if (field_name == v.name) detail::assign_flag(field, v.flag);
        });
    }
    if (!symbols.empty()) {
        Query::for_each_field(q, [&](std::string_view field_name, int, auto& field) {
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field)>, std::vector<std::string>>)
                if (field_name == "symbol") field.assign(symbols.begin(), symbols.end());
        });
    }
    return q;
}

}  // namespace corvexa::orva
