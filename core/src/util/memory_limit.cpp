#include "corvexa/util/memory_limit.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string_view>

#include "corvexa/util/release_pages.hpp"

namespace corvexa::util {

namespace {

// The first line of a small file; nullopt when it cannot be read.
std::optional<std::string> first_line(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr) return std::nullopt;
    char buf[256];
    const bool read = std::fgets(buf, sizeof buf, f) != nullptr;
    std::fclose(f);
    if (!read) return std::nullopt;
    std::string line(buf);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

// A limit file's value: a byte count, or none ("max", or anything that is not a count).
std::optional<std::size_t> limit_value(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (errno != 0) return std::nullopt;
    return static_cast<std::size_t>(v);
}

// The smallest limit in `file` of the cgroup at `path` (below `root`) and of each of its
// ancestors. Where the process sees its own cgroup as the root of the mount (a container's
// namespace), the walk reaches the mount's own file.
std::optional<std::size_t> smallest_up_the_tree(const std::string& root, std::string path, const char* file) {
    std::optional<std::size_t> least;
    for (;;) {
        if (auto text = first_line(root + path + (path.ends_with('/') ? "" : "/") + file))
            if (auto v = limit_value(*text)) least = least ? std::min(*least, *v) : *v;
        if (path.empty() || path == "/") return least;
        const std::size_t slash = path.find_last_of('/');
        path.resize(slash == std::string::npos ? 0 : slash);
    }
}

}  // namespace

std::optional<std::size_t> cgroup_memory_limit(const std::string& proc_cgroup, const std::string& cgroup_root) {
    std::FILE* f = std::fopen(proc_cgroup.c_str(), "re");
    if (f == nullptr) return std::nullopt;
    // Lines are "id:controllers:path"; v2's is "0::path", v1's memory one "N:memory:path".
    std::optional<std::string> unified, memory_v1;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, f) != nullptr) {
        std::string_view line(buf);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        const std::size_t a = line.find(':');
        const std::size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
        if (b == std::string_view::npos) continue;
        const std::string_view controllers = line.substr(a + 1, b - a - 1);
        const std::string path(line.substr(b + 1));
        if (controllers.empty()) {
            unified = path;
            continue;
        }
        for (std::size_t at = 0; at <= controllers.size();) {
            const std::size_t end = std::min(controllers.find(',', at), controllers.size());
            if (controllers.substr(at, end - at) == "memory") memory_v1 = path;
            at = end + 1;
        }
    }
    std::fclose(f);
    if (unified)
        if (auto v = smallest_up_the_tree(cgroup_root, *unified, "memory.max")) return v;
    if (memory_v1) return smallest_up_the_tree(cgroup_root + "/memory", *memory_v1, "memory.limit_in_bytes");
    return std::nullopt;
}

std::size_t usable_memory_bytes(const std::string& proc_cgroup, const std::string& cgroup_root) noexcept {
    std::size_t memory = physical_memory_bytes();
    try {
        if (auto limit = cgroup_memory_limit(proc_cgroup, cgroup_root))
            memory = memory == 0 ? *limit : std::min(memory, *limit);
    } catch (...) {  // NOLINT(bugprone-empty-catch): no limit read, the machine's stands
    }
    return memory;
}

std::size_t usable_memory_bytes() noexcept {
    static const std::size_t bytes = []() noexcept {
        try {
            return usable_memory_bytes("/proc/self/cgroup", "/sys/fs/cgroup");
        } catch (const std::bad_alloc&) {  // the paths could not be made: the machine's memory stands
            return physical_memory_bytes();
        }
    }();
    return bytes;
}

}  // namespace corvexa::util
