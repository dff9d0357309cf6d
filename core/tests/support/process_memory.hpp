#pragma once
// What the tests read of this process's memory: its resident size and how far it, or its
// peak, grew over a piece of work; and its mapped size, from which a test sets an
// address-space cap (RLIMIT_AS counts what is mapped).
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>

namespace corvexa::test_support {

// A field of /proc/self/status counted in KiB ("VmRSS", "VmHWM"); 0 when it is absent.
inline std::size_t status_kib(std::string_view field) {
    std::ifstream f("/proc/self/status");
    for (std::string line; std::getline(f, line);)
        if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':')
            return std::stoul(line.substr(field.size() + 1));
    return 0;
}

// The process's mapped size in bytes (the first field of /proc/self/statm).
inline std::size_t mapped_bytes() {
    std::size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// How far the resident size (Of::Current) or its peak (Of::Peak, whose high-water mark
// the start resets to the current size) rose since the start, in KiB. A reading below the
// start counts as no growth, never as a wrapped difference: pages are handed back, and the
// kernel updates the peak lazily, so a reading after the reset may fall below an earlier
// one. Read it once, after the work: a second reading may be lower.
class ResidentGrowth {
public:
    enum class Of { Current, Peak };

    explicit ResidentGrowth(Of of) : of_(of) {
        if (of_ == Of::Peak) std::ofstream("/proc/self/clear_refs") << "5";
        start_ = reading();
    }

    std::size_t kib() const {
        const std::size_t now = reading();
        return now > start_ ? now - start_ : 0;
    }

private:
    std::size_t reading() const { return status_kib(of_ == Of::Peak ? "VmHWM" : "VmRSS"); }

    Of of_;
    std::size_t start_ = 0;
};

}  // namespace corvexa::test_support
