#include "corvexa/kesta/events.hpp"

namespace corvexa::kesta {

const ContractRef& StreamData::contract() const noexcept {
    return std::visit([](const auto& d) -> const ContractRef& { return d.contract; }, v);
}

std::uint64_t StreamData::received_at_ns() const noexcept {
    return std::visit([](const auto& d) { return d.received_at_ns; }, v);
}

std::optional<StreamEvent> KestaEventInternal::take_event() && {
    if (auto* d = std::get_if<StreamData>(&v)) return StreamEvent(std::move(*d));
    if (auto* c = std::get_if<StreamControl>(&v)) return StreamEvent(std::move(*c));
    return std::nullopt;
}

std::optional<StreamEvent> KestaEventInternal::to_event() const {
    if (const auto* d = std::get_if<StreamData>(&v)) return StreamEvent(*d);
    if (const auto* c = std::get_if<StreamControl>(&v)) return StreamEvent(*c);
    return std::nullopt;
}

}  // namespace corvexa::kesta
