#pragma once
// The Python `Config`: one DirectConfig behind one mutex. Clients take a snapshot (a
// clone made under the mutex) when they are constructed and never hold the `Config`.
#include <nanobind/nanobind.h>

#include <mutex>
#include <optional>
#include <string>

#include "corvexa/config/direct_config.hpp"
#include "corvexa/util/library_mutex.hpp"

namespace corvexa::python {

class PyConfig {
public:
    explicit PyConfig(config::DirectConfig c) : cfg_(std::move(c)) {}
    // Only a new object that no other thread can see yet is moved (into its Python
    // wrapper), so the source needs no locking.
    PyConfig(PyConfig&& o) noexcept : cfg_(std::move(o.cfg_)) {}
    PyConfig(const PyConfig&) = delete;
    PyConfig& operator=(const PyConfig&) = delete;
    PyConfig& operator=(PyConfig&&) = delete;

    // The clone a client keeps. Its reconnect callable is held by a reference of its own,
    // so that each owner (this Config, each client) reports its own to the collector.
    // Needs the interpreter lock.
    config::DirectConfig snapshot() const;
    // Runs `f` on the configuration under the mutex; `f` never calls into Python.
    template <class F>
    decltype(auto) with(F&& f) const {
        std::lock_guard lock(mutex_);
        return f(cfg_);
    }
    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard lock(mutex_);
        return f(cfg_);
    }

private:
    mutable util::Mutex mutex_;
    config::DirectConfig cfg_;
};

// The configuration a client constructor starts from: a snapshot of `config` when given
// (the two environment texts are then ignored), else the production configuration with
// the process environment applied and then the two texts. Raises a Python exception.
config::DirectConfig resolve_direct_config(const PyConfig* config, const std::optional<std::string>& market_data_type,
                                           const std::optional<std::string>& streaming_type);
// Switches the environments named by the two texts; an unknown name raises ConfigError.
config::DirectConfig apply_env_overrides(config::DirectConfig c, const std::optional<std::string>& market_data_type,
                                         const std::optional<std::string>& streaming_type);

// The reconnect callable that `c` alone keeps alive (no other copy of its policy shares
// it), or null: the one reference the collector may count as the holder's own.
PyObject* owned_reconnect_callable(const config::DirectConfig& c) noexcept;
// The collector's clear of that callable: the policy is taken out of `c` (which then
// reconnects automatically) and released after. Needs the interpreter lock.
void release_owned_reconnect_callable(config::DirectConfig& c) noexcept;

void register_config(nanobind::module_& m);

}  // namespace corvexa::python
