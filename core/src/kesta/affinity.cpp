#include "corvexa/kesta/affinity.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include <pthread.h>
#include <sched.h>

#include "corvexa/observability/log.hpp"

namespace corvexa::kesta {

namespace {
constexpr std::string_view kAffinityTarget = "corvexa::kesta::affinity";

std::vector<log::Field> core_field(std::size_t core) {
    return {{"core", static_cast<std::uint64_t>(core)}};
}
}  // namespace

std::optional<std::vector<std::size_t>> usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return std::nullopt;
    std::vector<std::size_t> cores;
    for (std::size_t i = 0; i < CPU_SETSIZE; ++i) {
        if (CPU_ISSET(i, &set)) cores.push_back(i);
    }
    return cores;
}

std::string cpu_list_text(std::span<const std::size_t> cores) {
    std::string out;
    for (std::size_t i = 0; i < cores.size();) {
        std::size_t last = i;
        while (last + 1 < cores.size() && cores[last + 1] == cores[last] + 1) ++last;
        if (!out.empty()) out += ',';
        out += std::to_string(cores[i]);
        if (last > i) out += '-' + std::to_string(cores[last]);
        i = last + 1;
    }
    return out;
}

void pin_consumer_thread(std::optional<std::size_t> core) {
    if (!core) return;
    const auto cores = usable_cores();
    if (!cores) {
        log::warn(kAffinityTarget,
                  "requested consumer core cannot be checked: the CPUs this process may run on are unknown; "
                  "continuing unpinned",
                  core_field(*core));
        return;
    }
    if (std::find(cores->begin(), cores->end(), *core) == cores->end()) {
        auto fields = core_field(*core);
        fields.push_back({"cpus", cpu_list_text(*cores)});
        log::warn(kAffinityTarget,
                  "requested consumer core is outside the CPUs this process may run on; continuing unpinned",
                  std::move(fields));
        return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(*core, &set);
    if (pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0) {
        log::debug(kAffinityTarget, "pinned streaming consumer thread to core", core_field(*core));
    } else {
        log::warn(kAffinityTarget, "failed to pin streaming consumer thread; continuing unpinned", core_field(*core));
    }
}

}  // namespace corvexa::kesta
