#include "corvexa/orva/shard/chain_runs.hpp"

#include <algorithm>

namespace corvexa::orva::shard {

bool chain_run_less(const ChainRun& a, const ChainRun& b) noexcept {
    if (!a.key || !b.key) return false;
    return *a.key < *b.key;
}

void sort_chain_runs(std::vector<ChainRun>& runs) {
    if (runs.size() < 2) return;
    std::ranges::stable_sort(runs, chain_run_less);
}

}  // namespace corvexa::orva::shard
