#include "corvexa/orva/endpoints/engine.hpp"

#include <fmt/format.h>

#include <string>

#include "corvexa/observability/log.hpp"

namespace corvexa::orva::endpoints {

AnyEndpointBuilder::AnyEndpointBuilder(const MarketDataClient& client, std::string_view constructor,
                                       std::span<const std::string_view> required,
                                       std::span<const std::string> symbols)
    : client_(&client), spec_(builders::find_builder(constructor)), desc_(nullptr) {
    if (!spec_) return;
    desc_ = proto::find_endpoint(spec_->endpoint);
    const QueryLayout* layout = find_query_layout(spec_->endpoint);
    if (!desc_ || !layout) return;
    query_ = AnyQuery(*layout);
    layout->start(query_.get(), *spec_, required, symbols);
}

AnyEndpointBuilder& AnyEndpointBuilder::set_text(std::string_view name, std::string_view value) {
    if (query_.has_value()) query_.layout().set_text(query_.get(), name, value);
    return *this;
}

AnyEndpointBuilder& AnyEndpointBuilder::set_int32(std::string_view name, std::int32_t value) {
    if (query_.has_value()) query_.layout().set_int32(query_.get(), name, value);
    return *this;
}

AnyEndpointBuilder& AnyEndpointBuilder::set_number(std::string_view name, double value) {
    if (query_.has_value()) query_.layout().set_number(query_.get(), name, value);
    return *this;
}

AnyEndpointBuilder& AnyEndpointBuilder::set_flag(std::string_view name, bool value) {
    if (query_.has_value()) query_.layout().set_flag(query_.get(), name, value);
    return *this;
}

std::string_view AnyEndpointBuilder::endpoint() const noexcept { return spec_ ? spec_->endpoint : std::string_view(); }

std::string_view AnyEndpointBuilder::row_type() const noexcept { return spec_ ? row_type_of(spec_->endpoint) : ""; }

Result<PreparedRequest> AnyEndpointBuilder::prepare(std::string_view row, std::string_view event) && {
    if (!query_.has_value()) return fail(Error::config_internal("no endpoint has this builder's constructor"));
    if (row_type() != row)
        return fail(Error::config_internal(
            fmt::format("endpoint {} returns {} rows, not {}", spec_->endpoint, row_type(), row)));
    const QueryLayout& layout = query_.layout();
    if (VoidResult dates = layout.check_dates(spec_->checked_dates, query_.get()); !dates)
        return fail(std::move(dates.error()));
    log::debug(kEndpointsLogTarget, std::string(event), {{"endpoint", std::string(spec_->endpoint)}});
    if (VoidResult wire = layout.to_wire_form(query_.get()); !wire) {
        count_request(spec_->endpoint);
        return fail(std::move(wire.error()));
    }
    if (VoidResult split = layout.split_symbols(query_.get(), spec_->symbols); !split) {
        count_request(spec_->endpoint);
        return fail(std::move(split.error()));
    }
    return PreparedRequest(*desc_, std::move(query_));
}

}  // namespace corvexa::orva::endpoints
