#pragma once
// The error a wait reports when the task awaiting it was cancelled. Cancellation is never a
// reason to retry: retry loops stop on it.
#include "corvexa/error.hpp"

namespace corvexa::util {

// An Io error of kind Interrupted with the text "operation cancelled" and no OS code.
Error cancelled_error();
bool is_cancelled(const Error& e) noexcept;

}  // namespace corvexa::util
