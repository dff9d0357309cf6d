#include "corvexa/orva/shard_band.hpp"

#include <fmt/format.h>

namespace corvexa::orva {

std::string ShardBand::display() const {
    std::string out = fmt::format("{}..{}", start, end);
    if (right) out += fmt::format(" ({})", *right);
    return out;
}

}  // namespace corvexa::orva
