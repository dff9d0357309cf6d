#pragma once
// What a TLS context builder reports when OpenSSL made no context.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvexa/error.hpp"

namespace corvexa::util {

// Why OpenSSL just failed to make or set up a TLS context, read from its error queue,
// which this empties. Short of memory (a queue that says so, or says nothing, or finds no
// ciphers after the process built them): OutOfMemory with `out_of_memory` as its text. A
// library left with no ciphers for good: Internal, "the TLS library has no ciphers: " and
// OpenSSL's text. Anything else is the caller's to describe: nullopt, with OpenSSL's text
// of the first error in `other`.
std::optional<Error> tls_context_failure(std::string_view out_of_memory, std::string& other);

}  // namespace corvexa::util
