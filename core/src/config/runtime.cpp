#include "corvexa/config/runtime.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "corvexa/observability/log.hpp"
#include "corvexa/util/runtime.hpp"

namespace corvexa::config {

namespace {

constexpr std::string_view kWorkerThreadsKey = "runtime.worker_threads";
constexpr std::string_view kTarget = "corvexa::config::runtime";

Error worker_threads_out_of_range(std::size_t value) {
    const auto shown = static_cast<std::int64_t>(std::min<std::uint64_t>(value, INT64_MAX));
    return Error::config_out_of_range(kWorkerThreadsKey, shown, 0,
                                      static_cast<std::int64_t>(RuntimeConfig::kMaxWorkerThreads));
}

}  // namespace

std::size_t RuntimeConfig::worker_count(std::optional<std::size_t> address_space_cap) const noexcept {
    const std::size_t workers = std::max<std::size_t>(
        1, worker_threads ? *worker_threads : util::thread_cpus(util::usable_cpus(), address_space_cap));
    const std::optional<std::size_t> room = util::address_space_cpus(address_space_cap);
    return std::min({workers, room.value_or(workers), kMaxWorkerThreads});
}

Result<std::shared_ptr<util::Runtime>> RuntimeConfig::build_runtime() const {
    if (worker_threads && *worker_threads > kMaxWorkerThreads) return fail(worker_threads_out_of_range(*worker_threads));
    const std::optional<std::size_t> cap = util::address_space_cap();
    const std::size_t workers = worker_count(cap);
    if (worker_threads && workers < *worker_threads)
        log::warn(kTarget, fmt::format("runtime.worker_threads = {} held to {} workers under the address-space limit "
                                       "of {} MiB: each worker costs the limit an allocator arena",
                                       *worker_threads, workers, *cap >> 20));
    return util::Runtime::create({.worker_threads = workers});
}

}  // namespace corvexa::config
