#include "corvexa/grpc/pool.hpp"

#include <stdexcept>

#include "corvexa/util/rng.hpp"

namespace corvexa::grpc {

std::size_t claim_least_loaded(std::span<const InFlightCounter> counters, std::atomic<std::uint64_t>& cursor) noexcept {
    constexpr auto relaxed = std::memory_order_relaxed;
    const std::uint64_t n = counters.size();
    const std::uint64_t start = cursor.fetch_add(1, relaxed);
    if (n == 1) {
        counters[0]->fetch_add(1, relaxed);
        return 0;
    }
    const std::uint64_t base = start % n;
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::uint64_t best = base;
        std::uint64_t min = counters[base]->load(relaxed);
        for (std::uint64_t i = 1; i < n; ++i) {
            const std::uint64_t j = (start + i) % n;  // wrapping, like the cursor
            const std::uint64_t c = counters[j]->load(relaxed);
            if (c < min) {
                best = j;
                min = c;
            }
        }
        const std::uint64_t prev = counters[best]->fetch_add(1, relaxed);
        if (prev <= min) return best;
        counters[best]->fetch_sub(1, relaxed);
    }
    counters[base]->fetch_add(1, relaxed);
    return base;
}

ChannelPool ChannelPool::from_channels(std::vector<Channel> channels) {
    const std::uint64_t n = channels.size();
    return from_channels(std::move(channels), n ? util::rng::uniform_inclusive(n - 1) : 0);
}

ChannelPool ChannelPool::from_channels(std::vector<Channel> channels, std::uint64_t start) {
    if (channels.empty()) throw std::invalid_argument("ChannelPool must hold at least one Channel");
    auto inner = std::make_shared<Inner>();
    for (const Channel& c : channels) inner->counters.push_back(c.in_flight_counter());
    inner->channels = std::move(channels);
    inner->cursor.store(start);
    return ChannelPool(std::move(inner));
}

PooledChannel ChannelPool::next() const {
    const std::size_t i = claim_least_loaded(inner_->counters, inner_->cursor);
    return PooledChannel{inner_->channels[i], InFlightGuard::adopt(inner_->counters[i])};
}

std::size_t ChannelPool::size() const noexcept { return inner_->channels.size(); }
const Channel& ChannelPool::channel(std::size_t i) const noexcept { return inner_->channels[i]; }

}  // namespace corvexa::grpc
