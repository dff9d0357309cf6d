#pragma once
// Threads a decode may read a table's rows on beside its own. A caller whose pull is bound
// by one chunk's decode at a time (a streamed pull, which hands its chunks on in order)
// names them for the span of the decode, as it names its stop (stop.hpp); a large table's
// rows are then read in parts at once, each into its own rows of the place they go to.
// Outside any scope a decode reads every row on its own thread.
#include <cstddef>

namespace corvexa::orva::decode {

// A table read in parts holds at least this many rows a part (below it the hand-over costs
// more than the part's reading saves), in at most this many parts.
inline constexpr std::size_t kRowsPerPart = 8192;
inline constexpr std::size_t kMaxRowParts = 4;

class RowHelpers {
public:
    // How many parts, the calling thread's included, a table's rows are worth reading in.
    virtual std::size_t width() const noexcept = 0;

    // Calls part(context, i) for each i < parts: i = 0 on the calling thread, the others
    // on a helper where one is free and on the calling thread otherwise, each under the
    // calling thread's decode stop. Returns once every call has ended; an exception of a
    // call is then rethrown, the lowest part's.
    virtual void run_parts(std::size_t parts, void (*part)(void* context, std::size_t i), void* context) = 0;

protected:
    ~RowHelpers() = default;
};

// Makes `helpers` the calling thread's until destroyed (the enclosing ones again then).
// `helpers` must outlive the scope.
class RowHelperScope {
public:
    explicit RowHelperScope(RowHelpers& helpers) noexcept;
    ~RowHelperScope();
    RowHelperScope(const RowHelperScope&) = delete;
    RowHelperScope& operator=(const RowHelperScope&) = delete;

private:
    RowHelpers* previous_;
};

// The calling thread's helpers; none outside a scope.
RowHelpers* row_helpers() noexcept;

}  // namespace corvexa::orva::decode
