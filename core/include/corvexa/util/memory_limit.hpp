#pragma once
// How much memory this process may use at most: the machine's, or less where its cgroup
// caps it (a container's limit). What a pull's reservation is sized from.
#include <cstddef>
#include <optional>
#include <string>

namespace corvexa::util {

// The memory limit of the cgroup named in `proc_cgroup` (a /proc/<pid>/cgroup file) under
// `cgroup_root` (where the cgroup file systems are mounted): the smallest limit of that
// cgroup and its ancestors, read from `memory.max` (v2, "max" being none) and else from
// `memory/…/memory.limit_in_bytes` (v1). None when no limit is set or nothing can be read.
std::optional<std::size_t> cgroup_memory_limit(const std::string& proc_cgroup = "/proc/self/cgroup",
                                               const std::string& cgroup_root = "/sys/fs/cgroup");

// The smaller of the machine's physical memory and the cgroup limit above; 0 when neither
// is known. The first form, this process's, is read once.
std::size_t usable_memory_bytes() noexcept;
std::size_t usable_memory_bytes(const std::string& proc_cgroup, const std::string& cgroup_root) noexcept;

}  // namespace corvexa::util
