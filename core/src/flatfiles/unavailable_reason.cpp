#include "corvexa/flatfiles/unavailable_reason.hpp"

#include <fmt/format.h>

namespace corvexa::flatfiles {

std::string FlatFilesUnavailableReason::display() const {
    struct Visitor {
        std::string operator()(const AuthRejected& r) const {
            return fmt::format("market-data auth rejected (RemoveReason ord={})", r.remove_reason);
        }
        std::string operator()(const RequestRejected& r) const { return fmt::format("FLAT_FILE request rejected: {}", r.text); }
        std::string operator()(const Truncated& r) const { return fmt::format("stream truncated after {} bytes", r.bytes); }
    };
    std::string text = std::visit(Visitor{}, v);
    if (!host.empty()) text += host_note(host);
    return text;
}

std::string host_note(std::string_view address) { return fmt::format(" (flat-file host {})", address); }

}  // namespace corvexa::flatfiles
