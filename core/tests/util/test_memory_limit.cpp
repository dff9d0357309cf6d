// The memory limit a pull's reservation is sized from, read from a cgroup tree laid out in a
// scratch folder: the smallest limit of the cgroup and its ancestors, v2 before v1, none
// where no limit is set or nothing can be read.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvexa/util/memory_limit.hpp"
#include "corvexa/util/release_pages.hpp"
#include "corvexa/util/uninit_allocator.hpp"
#include "support/process_memory.hpp"

namespace fs = std::filesystem;
using corvexa::util::cgroup_memory_limit;

namespace {

struct Tree {
    Tree() {
        std::string tmpl = (fs::temp_directory_path() / "corvexa-cgroup-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root = tmpl;
    }
    ~Tree() { fs::remove_all(root); }
    void write(const std::string& path, const std::string& text) const {
        fs::create_directories((root / path).parent_path());
        std::ofstream(root / path) << text;
    }
    fs::path root;
};

}  // namespace

TEST(CgroupMemoryLimit, TheSmallestLimitOfTheCgroupAndItsAncestors) {
    const std::size_t gib = std::size_t{1} << 30;
    struct Case {
        const char* name;
        std::string self;                                  // the /proc/self/cgroup text
        std::vector<std::pair<std::string, std::string>> files;  // below the cgroup root
        std::optional<std::size_t> limit;
    };
    const Case cases[] = {
        {"v2, its own limit", "0::/app/job\n", {{"app/job/memory.max", "2147483648\n"}}, 2 * gib},
        {"v2, no limit", "0::/app/job\n", {{"app/job/memory.max", "max\n"}, {"app/memory.max", "max\n"}}, std::nullopt},
        {"v2, a parent's smaller limit", "0::/app/job\n",
         {{"app/job/memory.max", "8589934592\n"}, {"app/memory.max", "1073741824\n"}}, gib},
        {"v2, its own namespace: the mount's root file", "0::/\n", {{"memory.max", "3221225472\n"}}, 3 * gib},
        {"v2, the cgroup not visible here: the root's file", "0::/elsewhere/job\n", {{"memory.max", "1073741824\n"}},
         gib},
        {"v1, the memory controller's line", "4:memory:/job\n2:cpu,cpuacct:/\n",
         {{"memory/job/memory.limit_in_bytes", "536870912\n"}}, gib / 2},
        {"v1, unlimited", "4:cpuacct,memory:/job\n", {{"memory/job/memory.limit_in_bytes", "9223372036854771712\n"}},
         std::size_t{9223372036854771712ULL}},
        {"v2 without a limit, then v1's", "0::/\n4:memory:/job\n",
         {{"memory.max", "max\n"}, {"memory/job/memory.limit_in_bytes", "1073741824\n"}}, gib},
        {"no memory line", "2:cpu:/\n", {}, std::nullopt},
        {"an unreadable value", "0::/job\n", {{"job/memory.max", "lots\n"}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree tree;
        tree.write("proc/cgroup", c.self);
        for (const auto& [path, text] : c.files) tree.write("fs/" + path, text);
        EXPECT_EQ(cgroup_memory_limit((tree.root / "proc/cgroup").string(), (tree.root / "fs").string()), c.limit);
    }
    EXPECT_EQ(cgroup_memory_limit("/nonexistent/cgroup", "/nonexistent"), std::nullopt);
}

// The memory a reservation is sized from is the machine's, or the cgroup's limit where that
// is smaller.
TEST(CgroupMemoryLimit, CapsTheMachinesMemory) {
    const std::size_t physical = corvexa::util::physical_memory_bytes();
    ASSERT_GT(physical, std::size_t{1} << 20);
    Tree tree;
    tree.write("proc/cgroup", "0::/job\n");
    const std::string self = (tree.root / "proc/cgroup").string(), fs_root = (tree.root / "fs").string();
    tree.write("fs/job/memory.max", std::to_string(physical / 4) + "\n");
    EXPECT_EQ(corvexa::util::usable_memory_bytes(self, fs_root), physical / 4);
    tree.write("fs/job/memory.max", std::to_string(physical * 2) + "\n");
    EXPECT_EQ(corvexa::util::usable_memory_bytes(self, fs_root), physical);
    tree.write("fs/job/memory.max", "max\n");
    EXPECT_EQ(corvexa::util::usable_memory_bytes(self, fs_root), physical);
}

// Under an address-space cap, a large allocation is refused while it still leaves the
// margin free, so what runs after the refusal has room; small ones and a process without a
// cap are never refused. Checked in a forked child, which alone takes the cap.
TEST(AddressSpaceMargin, ALargeAllocationIsRefusedBeforeTheLastOfTheCap) {
    using corvexa::util::address_space_allows;
    using corvexa::util::check_address_space;
    using corvexa::util::kAddressSpaceMargin;
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &now), 0);
    if (now.rlim_cur == RLIM_INFINITY) {
        EXPECT_TRUE(address_space_allows(std::size_t{1} << 40));
    }

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        constexpr std::size_t kRoom = kAddressSpaceMargin + (std::size_t{16} << 20);
        const rlimit cap{corvexa::test_support::mapped_bytes() + kRoom, RLIM_INFINITY};
        int failed = 0;
        if (::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(90);
        if (!address_space_allows(std::size_t{4} << 20)) failed |= 1;       // leaves the margin
        if (address_space_allows(std::size_t{24} << 20)) failed |= 2;       // would eat into it
        if (address_space_allows(std::size_t{1} << 40)) failed |= 4;        // beyond the cap
        try {
            corvexa::util::UninitVector<std::byte> rows;
            rows.reserve(std::size_t{24} << 20);
            failed |= 8;
        } catch (const std::bad_alloc&) {
        }
        try {
            check_address_space(std::size_t{24} << 20);
            failed |= 16;
        } catch (const std::bad_alloc&) {
        }
        check_address_space(corvexa::util::kCheckedAllocation - 1);  // never refused
        ::_exit(failed);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks, as bits: " << WEXITSTATUS(status);
}
