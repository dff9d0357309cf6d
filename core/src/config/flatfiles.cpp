#include "corvexa/config/flatfiles.hpp"

#include "corvexa/config/builtin.hpp"
#include "corvexa/util/backoff.hpp"

namespace corvexa::config {

Duration FlatFilesConfig::delay_for_attempt(std::uint32_t attempt) const {
    return backoff::delay_for_attempt(initial_backoff, max_backoff, jitter, attempt);
}

HostList FlatFilesConfig::builtin_hosts() {
    using namespace builtin;
    const std::string primary(kStreamingHostPrimary), secondary(kStreamingHostSecondary);
    return {{primary, kFlatFilesPort}, {primary, kFlatFilesPortAlt},
            {secondary, kFlatFilesPort}, {secondary, kFlatFilesPortAlt}};
}

}  // namespace corvexa::config
