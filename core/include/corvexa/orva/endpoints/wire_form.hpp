#pragma once
// The two steps between a builder's stored parameters and its request: the check of the
// dates an endpoint requires, and the wire form of the texts every option endpoint
// shares. Both go by query field name, so one body serves every query layout.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "corvexa/error.hpp"
#include "corvexa/gen/builders.hpp"
#include "corvexa/gen/queries.hpp"
#include "corvexa/orva/endpoint_args.hpp"
#include "corvexa/orva/endpoints/time_of_day.hpp"
#include "corvexa/orva/endpoints/symbol_list.hpp"
#include "corvexa/orva/validate.hpp"
#include "corvexa/orva/wire_semantics.hpp"

namespace corvexa::orva::endpoints {

namespace detail {

template <class Field>
const std::string* text_of(const Field& field) {
    using F = std::remove_cvref_t<Field>;
    if constexpr (std::is_same_v<F, std::string>) return &field;
    else if constexpr (std::is_same_v<F, std::optional<std::string>>) return field ? &*field : nullptr;
    else return nullptr;
}

// A date or time-of-day text in its wire form; any other text stays as it is.
inline void wire_text(std::string_view name, std::string& text) {
    if (builders::is_date_field(name)) text = wire_semantics::normalize_date(text);
    else if (builders::is_clock_field(name)) text = normalize_time_of_day(text);
}

}  // namespace detail

// Each of `names` in order, its query text through validate_date; the first failure is
// the call's error (Config InvalidValue for "endpoint.params").
template <class Query>
VoidResult check_dates(std::span<const std::string_view> names, const Query& query) {
    for (std::string_view name : names) {
        std::optional<EndpointError> failed;
        Query::for_each_field(query, [&](std::string_view field_name, int, const auto& field) {
            if (field_name != name) return;
            const std::string* text = detail::text_of(field);
            auto checked = validate::validate_date(text ? std::string_view(*text) : std::string_view(), name);
            if (!checked) failed = std::move(checked.error());
        });
        if (failed) return fail(to_error(std::move(*failed)));
    }
    return {};
}

// The query's texts in the form the service reads: ISO dates (expiration and the date
// fields) lose their dashes, a time of day that reads as one becomes HH:MM:SS.mmm, "" and
// "*" strikes become "*", rights their canonical word. An unparsable right is the
// configuration error for "right".
template <class Query>
VoidResult to_wire_form(Query& query) {
    std::optional<Error> failed;
    Query::for_each_field(query, [&](std::string_view name, int, auto& field) {
        using F = std::remove_cvref_t<decltype(field)>;
        if constexpr (std::is_same_v<F, std::optional<proto::ContractSpec>>) {
            if (!field) return;
            field->expiration = wire_semantics::normalize_expiration(field->expiration);
            if (field->strike) field->strike = wire_semantics::wire_strike_opt(*field->strike);
            if (!field->right) return;
            Result<std::string> right = wire_semantics::wire_right_opt(*field->right);
            if (right) field->right = std::move(*right);
            else failed = std::move(right.error());
        } else if constexpr (std::is_same_v<F, std::string>) {
            if (name == "expiration") field = wire_semantics::normalize_expiration(field);
            else detail::wire_text(name, field);
        } else if constexpr (std::is_same_v<F, std::optional<std::string>>) {
            if (field) detail::wire_text(name, *field);
        }
    });
    if (failed) return fail(std::move(*failed));
    return {};
}

// The repeated `symbol` field from the text a builder holds (none: an empty list):
// split at commas (`mode` "list") or reduced to its one distinct symbol ("single"). Any
// other mode leaves the field as it is.
template <class Query>
VoidResult split_symbols(Query& query, std::string_view mode) {
    if (mode != "list" && mode != "single") return {};
    std::optional<Error> failed;
    Query::for_each_field(query, [&](std::string_view name, int, auto& field) {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field)>, std::vector<std::string>>) {
            if (name != "symbol" || field.empty()) return;
            Result<std::vector<std::string>> split =
                mode == "single" ? split_single_symbol(field.front()) : split_symbol_list(field.front());
            if (split) field = std::move(*split);
            else failed = std::move(split.error());
        }
    });
    if (failed) return fail(std::move(*failed));
    return {};
}

}  // namespace corvexa::orva::endpoints
