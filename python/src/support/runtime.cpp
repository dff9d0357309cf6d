#include "support/runtime.hpp"

#include <nanobind/nanobind.h>

#include <mutex>
#include <new>

#include "corvexa/util/library_mutex.hpp"
#include "support/errors.hpp"
#include "support/fork_safety.hpp"
#include "support/py_support.hpp"

namespace nb = nanobind;

namespace corvexa::python {

namespace {

util::Mutex g_runtime_mutex;
std::shared_ptr<util::Runtime> g_runtime;  // filled once per process, never emptied; ended at exit

util::Mutex g_async_mutex;
std::shared_ptr<util::Runtime> g_async_runtime;

// Made by the first conversion that finds no runtime; its threads retire when idle.
util::Mutex g_conversion_mutex;
std::shared_ptr<util::BlockingPool> g_conversion_pool;

}  // namespace

Result<std::shared_ptr<util::Runtime>> try_runtime_from_config(const config::RuntimeConfig& settings) {
    std::lock_guard lock(g_runtime_mutex);
    if (!g_runtime) {
        auto built = settings.build_runtime();
        if (!built) return built;
        g_runtime = std::move(*built);
    }
    return g_runtime;
}

void raise_runtime_error(Error e) {
    if (e.is<Error::Config>() || e.is<Error::OutOfMemory>()) to_py_err(std::move(e)).raise();
    const std::string text = "failed to create the runtime: " + e.display();
    PyErr_SetString(PyExc_RuntimeError, text.c_str());
    throw nb::python_error();
}

std::shared_ptr<util::Runtime> runtime_from_config(const config::RuntimeConfig& settings) {
    Result<std::shared_ptr<util::Runtime>> rt = [&] {
        ReleasedGil unlocked;
        return try_runtime_from_config(settings);
    }();
    if (!rt) raise_runtime_error(std::move(rt.error()));
    return std::move(*rt);
}

std::shared_ptr<util::Runtime> runtime() { return runtime_from_config(config::RuntimeConfig{}); }

std::shared_ptr<util::BlockingPool> conversion_pool() noexcept {
    {
        std::lock_guard lock(g_runtime_mutex);
        if (g_runtime) return std::shared_ptr<util::BlockingPool>(g_runtime, &g_runtime->blocking_pool());
    }
    std::lock_guard lock(g_conversion_mutex);
    if (!g_conversion_pool) {
        try {
            g_conversion_pool = std::make_shared<util::BlockingPool>(util::BlockingPool::Options{});
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    return g_conversion_pool;
}

void end_runtime_at_exit(std::chrono::steady_clock::time_point deadline) noexcept {
    std::shared_ptr<util::Runtime> rt;
    {
        std::lock_guard lock(g_runtime_mutex);
        rt = g_runtime;
    }
    if (rt) rt->end(deadline);
    std::shared_ptr<util::BlockingPool> pool;
    {
        std::lock_guard lock(g_conversion_mutex);
        pool = g_conversion_pool;
    }
    if (pool) (void)pool->shutdown_until(deadline);
}

void register_async_runtime(const std::shared_ptr<util::Runtime>& rt) {
    std::lock_guard lock(g_async_mutex);
    if (!g_async_runtime) g_async_runtime = rt;
}

void reset_runtime_after_fork() noexcept {
    // The parent's runtime cannot be shut down here (its threads are gone), so the slots
    // are made anew over it and its memory stays as it is.
    new (&g_runtime_mutex) util::Mutex;
    new (&g_runtime) std::shared_ptr<util::Runtime>;
    new (&g_async_mutex) util::Mutex;
    new (&g_async_runtime) std::shared_ptr<util::Runtime>;
    new (&g_conversion_mutex) util::Mutex;
    new (&g_conversion_pool) std::shared_ptr<util::BlockingPool>;
}

std::shared_ptr<util::Runtime> registered_async_runtime() noexcept {
    std::lock_guard lock(g_async_mutex);
    return g_async_runtime;
}

}  // namespace corvexa::python
