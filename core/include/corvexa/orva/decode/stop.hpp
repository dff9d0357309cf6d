#pragma once
// The stop of the decode a thread runs. A chunk's decode never waits, so nothing can
// cancel it from outside: a caller that may give up on the rows (a pull abandoned by its
// caller) names its stop for the span of the decode, and the row readers look at it
// between batches of rows. Once it is requested they leave by throwing Stopped; the rows
// they were writing are the caller's to drop. Outside any scope a decode never stops.
#include <cstddef>
#include <exception>
#include <stop_token>

namespace corvexa::orva::decode {

// What a stopped decode throws.
struct Stopped final : std::exception {
    const char* what() const noexcept override { return "decoding stopped"; }
};

// Rows a decoder reads between two looks at the stop: about a millisecond's work on a
// loaded machine, a few microseconds on an idle one.
inline constexpr std::size_t kStopCheckRows = 4096;

// Makes `stop` the calling thread's decode stop until destroyed (the enclosing one again
// then). `stop` must outlive the scope.
class StopScope {
public:
    explicit StopScope(const std::stop_token& stop) noexcept;
    StopScope(std::stop_token&&) = delete;  // a temporary would be gone before the scope
    ~StopScope();
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;

private:
    const std::stop_token* previous_;
};

// Throws Stopped when the calling thread's decode stop has been requested.
void throw_if_stopped();

// The calling thread's decode stop; none outside a scope.
const std::stop_token* decode_stop() noexcept;

}  // namespace corvexa::orva::decode
