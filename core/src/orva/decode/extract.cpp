#include "corvexa/orva/decode/extract.hpp"

#include "corvexa/headers.hpp"
#include "corvexa/kvbe/price.hpp"
#include "corvexa/observability/log.hpp"
#include "corvexa/util/text.hpp"

namespace corvexa::orva::decode {

namespace {

// ["a", "b"]: the header list in debug form.
std::string debug_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out.append(", ");
        out.append(text::debug_quote(names[i]));
    }
    return out + "]";
}

void trace_coercion(std::string_view name, std::string_view observed) {
    if (!log::enabled(log::Level::Trace, EXTRACT_LOG_TARGET)) return;
    log::trace(EXTRACT_LOG_TARGET,
               observed == "Number" ? "coercing Number cell to string in text column"
                                    : "coercing Price cell to string in text column",
               {{"requested", std::string(name)}, {"column_kind", std::string("Text")},
                {"observed", std::string(observed)}});
}

}  // namespace

void warn_missing_column(const std::vector<std::string>& headers, std::string_view name,
                         std::string_view column_kind, std::size_t rows) {
    if (rows == 0 || !log::enabled(log::Level::Warn, EXTRACT_LOG_TARGET)) return;
    log::warn(EXTRACT_LOG_TARGET, "DataTable missing requested column (no alias match); returning empty Vec",
              {{"requested", std::string(name)},
               {"column_kind", std::string(column_kind)},
               {"available", debug_list(headers)},
               {"rows", static_cast<std::uint64_t>(rows)}});
}

std::optional<std::size_t> resolve_column(const proto::DataTable& table, std::string_view name,
                                          std::string_view column_kind) {
    if (auto i = find_header(table.headers, name)) return i;
    warn_missing_column(table.headers, name, column_kind, table.data_table.size());
    return std::nullopt;
}

const std::string* row_text(const proto::DataValueList& row, std::size_t column) noexcept {
    if (column >= row.values.size()) return nullptr;
    return std::get_if<std::string>(&row.values[column].data_type);
}

std::optional<std::string> cell_text(const proto::DataValue& cell, std::string_view name) {
    if (const auto* s = std::get_if<std::string>(&cell.data_type)) return *s;
    if (const auto* n = std::get_if<std::int64_t>(&cell.data_type)) {
        trace_coercion(name, "Number");
        return std::to_string(*n);
    }
    const auto* p = std::get_if<proto::Price>(&cell.data_type);
    if (!p) return std::nullopt;
    if (static_cast<std::uint32_t>(p->type) > kvbe::MAX_PRICE_TYPE) {
        if (log::enabled(log::Level::Warn, EXTRACT_LOG_TARGET))
            log::warn(EXTRACT_LOG_TARGET, "dropping Price cell with out-of-range price_type from text column",
                      {{"requested", std::string(name)},
                       {"column_kind", std::string("Text")},
                       {"price_value", std::int64_t{p->value}},
                       {"price_type", std::int64_t{p->type}},
                       {"error", kvbe::PriceError{p->type}.display()}});
        return std::nullopt;
    }
    trace_coercion(name, "Price");
    return text::format_f64(kvbe::Price{p->value, static_cast<std::uint8_t>(p->type)}.to_f64());
}

}  // namespace corvexa::orva::decode
