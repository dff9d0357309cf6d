#pragma once
// How the runtime tells of a fault that no caller is left to hear (a handler that threw on
// a worker): as an error event of the log's. The log stands above util/ and is never named
// here; it sets the report as it is loaded (observability/log.cpp), and until then the
// fault goes unsaid, as an event does with no subscriber.
#include <string>
#include <string_view>

namespace corvexa::util {

// Given the event's target (static text) and its text; never throws.
using ErrorReport = void (*)(std::string_view target, std::string message) noexcept;

void set_error_report(ErrorReport report) noexcept;
// Hands the error to the report set, if any, on the calling thread.
void report_error(std::string_view target, std::string message) noexcept;

}  // namespace corvexa::util
