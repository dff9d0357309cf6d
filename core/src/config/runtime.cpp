#include "corvexa/config/runtime.hpp"

#include <algorithm>
#include <cstdint>

#include "corvexa/util/runtime.hpp"

namespace corvexa::config {

namespace {

constexpr std::string_view kWorkerThreadsKey = "runtime.worker_threads";

Error worker_threads_out_of_range(std::size_t value) {
    const auto shown = static_cast<std::int64_t>(std::min<std::uint64_t>(value, INT64_MAX));
    return Error::config_out_of_range(kWorkerThreadsKey, shown, 0,
                                      static_cast<std::int64_t>(RuntimeConfig::kMaxWorkerThreads));
}

}  // namespace

Result<std::shared_ptr<util::Runtime>> RuntimeConfig::build_runtime() const {
    std::size_t workers = 0;
    if (worker_threads) {
        if (*worker_threads > kMaxWorkerThreads) return fail(worker_threads_out_of_range(*worker_threads));
        workers = *worker_threads;
    } else {
        workers = std::min<std::size_t>(util::thread_cpus(), kMaxWorkerThreads);
    }
    return util::Runtime::create({.worker_threads = std::max<std::size_t>(workers, 1)});
}

}  // namespace corvexa::config
