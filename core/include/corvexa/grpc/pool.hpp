#pragma once
// The fixed set of channels of one client and the choice of channel per request attempt:
// the fewest requests in flight, ties to a rotating cursor that starts at random.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "corvexa/grpc/channel.hpp"
#include "corvexa/grpc/in_flight.hpp"

namespace corvexa::grpc {

// One attempt's lease: a shared reference to the channel and a claim on its counter.
struct PooledChannel {
    Channel channel;
    InFlightGuard guard;
};

// The selection over the channels' counters, advancing `cursor`: scan from the cursor's
// start for the strictly smallest count, claim it, and rescan (at most four scans) when
// another caller claimed it meanwhile; after that the start channel is claimed unchecked.
// Returns the index claimed; the counter has been raised for it.
std::size_t claim_least_loaded(std::span<const InFlightCounter> counters, std::atomic<std::uint64_t>& cursor) noexcept;

class ChannelPool {
public:
    // Throws std::invalid_argument "ChannelPool must hold at least one Channel" for an
    // empty list (a programming error: the pool size is at least 1 by construction).
    static ChannelPool from_channels(std::vector<Channel> channels);
    // The same with a chosen cursor start, for tests.
    static ChannelPool from_channels(std::vector<Channel> channels, std::uint64_t start);

    // Never fails, blocks or allocates beyond the lease's reference counts.
    PooledChannel next() const;

    std::size_t size() const noexcept;
    const Channel& channel(std::size_t i) const noexcept;

private:
    struct Inner {
        std::vector<Channel> channels;
        std::vector<InFlightCounter> counters;
        mutable std::atomic<std::uint64_t> cursor{0};
    };
    explicit ChannelPool(std::shared_ptr<Inner> inner) noexcept : inner_(std::move(inner)) {}
    std::shared_ptr<Inner> inner_;
};

}  // namespace corvexa::grpc
