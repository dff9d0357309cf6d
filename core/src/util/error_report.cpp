#include "corvexa/util/error_report.hpp"

#include <atomic>
#include <utility>

namespace corvexa::util {

namespace {

// Constant-initialised, so the log's setting it at load time never meets it unmade.
constinit std::atomic<ErrorReport> g_error_report{nullptr};

}  // namespace

void set_error_report(ErrorReport report) noexcept { g_error_report.store(report, std::memory_order_release); }

void report_error(std::string_view target, std::string message) noexcept {
    if (const ErrorReport report = g_error_report.load(std::memory_order_acquire)) report(target, std::move(message));
}

}  // namespace corvexa::util
