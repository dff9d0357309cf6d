#pragma once
// The one generic tick decoder. A record type is described by a tuple of FieldSpec, one
// per field in record order (generated from the tick table); parse_ticks resolves every
// column once, then fills blocks of 256 rows field by field. Each field's fill is
// instantiated for its member, reader and role, so no cell dispatches on the field.
#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "corvexa/orva/decode/cell.hpp"
#include "corvexa/orva/decode/column.hpp"
#include "corvexa/orva/decode/headers.hpp"
#include "corvexa/orva/decode/row_decoder.hpp"

namespace corvexa::orva::decode {

// How a field's column is found and what its absence means.
//   Required  looked up first (with aliases); missing fails a table with rows.
//   Optional  looked up with aliases; missing leaves the field zero; Null stores zero.
//   Nullable  as Optional, for an optional 32-bit field: missing or Null is absent.
//   Contract  expiration/strike/right: exact header name only, no lookup event.
enum class Role : std::uint8_t { Required, Optional, Nullable, Contract };

template <auto Member, auto Reader, Role R>
struct FieldSpec {
    static constexpr Role role = R;
    std::string_view header;  // looked up and named in errors, also when an alias matched
};

namespace row_fill_detail {

template <class M>
struct member_of;
template <class C, class F>
struct member_of<F C::*> {
    using field = F;
};

template <auto Member, auto Reader, Role R, class T>
DecodeStatus fill(const FieldSpec<Member, Reader, R>& spec, std::size_t column, const TableView& table,
                  std::size_t first_row, std::span<T> records) {
    using Field = typename member_of<decltype(Member)>::field;
    // A direct call, so the reader inlines into the column loop.
    constexpr auto read = [](const CellRef* cell, std::size_t c) { return Reader(cell, c); };
    if constexpr (R == Role::Nullable) {
        return extract_nullable_column(table, first_row, records, column, spec.header, read,
                                       [](T& rec, const std::optional<std::int32_t>& v) {
                                           // Flag and value copied apart: copying the optional whole
                                           // reloads it wider than it was written, which stalls.
                                           if (v.has_value()) rec.*Member = *v;
                                           else (rec.*Member).reset();
                                       });
    } else {
        return extract_column(table, first_row, records, column, spec.header, Field{}, read,
                              [](T& rec, auto v) { rec.*Member = static_cast<Field>(v); });
    }
}

}  // namespace row_fill_detail

// The rows of `table` appended to `out`. `out` grows to at least twice its capacity when
// it must grow, so appending chunk after chunk copies each row a bounded number of times;
// an empty `out` is sized to the table exactly. On failure `out` is as it was.
template <class T, class... F>
DecodeStatus parse_ticks_into(const TableView& table, const std::tuple<F...>& fields, std::vector<T>& out) {
    constexpr std::size_t N = sizeof...(F);
    constexpr std::array<Role, N> roles{F::role...};
    const std::span<const std::string_view> headers = table.headers();
    const std::size_t n = table.rows();
    std::array<std::optional<std::size_t>, N> columns{};
    std::array<std::string_view, N> names{};
    std::apply([&](const auto&... spec) {
        std::size_t i = 0;
        ((names[i++] = spec.header), ...);
    }, fields);

    for (std::size_t i = 0; i < N; ++i) {
        if (roles[i] != Role::Required) continue;
        columns[i] = find_header(headers, names[i]);
        if (!columns[i]) {
            if (n == 0) return {};
            return std::unexpected(
                DecodeError{DecodeError::MissingRequiredHeader{std::string(names[i]), n, join_headers(headers)}});
        }
    }
    for (std::size_t i = 0; i < N; ++i)
        if (roles[i] == Role::Optional || roles[i] == Role::Nullable) columns[i] = find_header(headers, names[i]);
    for (std::size_t i = 0; i < N; ++i)
        if (roles[i] == Role::Contract) columns[i] = find_exact_header(headers, names[i]);
    if (n == 0) return {};

    // Allocated once per call; each block's records are set to their initial state just
    // before the block is filled, while they are still in cache.
    const std::size_t before = out.size();
    if (out.capacity() - before < n) out.reserve(std::max(before + n, 2 * out.capacity()));
    for (std::size_t first = 0; first < n; first += kFillBlockRows) {
        const std::size_t len = std::min(kFillBlockRows, n - first);
        DecodeStatus status;
        // The caller sees needs_full_decode() and decodes the table again.
        if (!table.load(first, len)) {
            status = std::unexpected(DecodeError{DecodeError::MissingCell{0}});
        } else {
            out.resize(before + first + len);
            const auto records = std::span<T>(out).subspan(before + first);
            [&]<std::size_t... I>(std::index_sequence<I...>) {
                (void)((!columns[I] ||
                        (status = row_fill_detail::fill(std::get<I>(fields), *columns[I], table, first, records))) &&
                       ...);
            }(std::make_index_sequence<N>{});
        }
        if (!status) {
            out.resize(before);
            return status;
        }
    }
    return {};
}

template <class T, class... F>
TickRows<T> parse_ticks(const TableView& table, const std::tuple<F...>& fields) {
    std::vector<T> out;
    if (DecodeStatus status = parse_ticks_into(table, fields, out); !status) return std::unexpected(std::move(status.error()));
    return out;
}

}  // namespace corvexa::orva::decode
