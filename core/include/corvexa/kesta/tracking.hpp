#pragma once
// What a streaming session is subscribed to: two ordered lists of live subscriptions (per
// contract and per security type), each entry counted and stamped with a generation, and
// the map of subscribe requests sent but not yet answered. The caller's threads and the
// io thread share them.
//
// Lock order: the pending map first, then one list; the two lists are never held
// together and a list is never held before the map.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "corvexa/error.hpp"
#include "corvexa/kesta/events.hpp"
#include "corvexa/kesta/io_loop.hpp"
#include "corvexa/kesta/protocol/subscription.hpp"

namespace corvexa::kesta {

struct ContractSubEntry {
    protocol::SubscriptionKind kind;
    protocol::Contract contract;
    std::uint32_t count = 1;  // live subscribe requests; at least 1 while listed
    std::uint64_t generation = 0;

    const protocol::Contract& target() const noexcept { return contract; }
};

// Full-stream entries carry the kind Trade (full-stream trades) or OpenInterest.
struct FullSubEntry {
    protocol::SubscriptionKind kind;
    kvbe::SecType sec_type;
    std::uint32_t count = 1;
    std::uint64_t generation = 0;

    kvbe::SecType target() const noexcept { return sec_type; }
};

template <class Entry>
struct SubscriptionList {
    std::mutex mu;
    std::vector<Entry> entries;  // at most one entry per (kind, target), in subscribe order
};
using ContractSubList = SubscriptionList<ContractSubEntry>;
using FullSubList = SubscriptionList<FullSubEntry>;

// What a request is about: (kind, contract) or (kind, security type).
struct PendingTarget {
    struct PerContract {
        protocol::SubscriptionKind kind;
        protocol::Contract contract;
        friend bool operator==(const PerContract&, const PerContract&) = default;
    };
    struct FullType {
        protocol::SubscriptionKind kind;
        kvbe::SecType sec_type;
        friend bool operator==(const FullType&, const FullType&) = default;
    };
    std::variant<PerContract, FullType> v;
    friend bool operator==(const PendingTarget&, const PendingTarget&) = default;
};

struct PendingSubEntry {
    PendingTarget target;
    std::chrono::steady_clock::time_point sent_at;  // just before the request was queued
};

struct PendingMap {
    std::mutex mu;
    std::map<std::int32_t, PendingSubEntry> entries;  // by request id; subscribes only
};

// A pending entry this old (or older) is dropped by the next subscribe.
inline constexpr std::chrono::seconds kPendingExpiry{300};

// The next generation of the process-wide counter (the first is 1). Generations are
// never reused, so a subscription removed and made again is recognisably new.
std::uint64_t next_active_generation() noexcept;

// Queues a command, or reports why it could not be queued.
using SendCommand = std::function<Result<void>(IoCommand)>;

// Counts (kind, target) in the list, records the request as pending and queues `command`
// while the pending map is held, so the io thread cannot settle the answer before the
// entry exists. If the send fails, the count and the pending entry are taken back and the
// send's error is returned. Expired pending entries are removed on the way.
template <class Entry, class Target>
Result<void> track_inflight_subscribe(PendingMap& pending, SubscriptionList<Entry>& list,
                                      protocol::SubscriptionKind kind, const Target& target, std::int32_t req_id,
                                      PendingTarget pending_target, IoCommand command, const SendCommand& send);

// Queues the unsubscribe command; once it is queued, removes every entry of (kind,
// target) from the list whatever its count, and every pending request for the target.
// A failed send changes nothing.
template <class Entry, class Target>
Result<void> send_then_untrack_on_unsubscribe(PendingMap& pending, SubscriptionList<Entry>& list,
                                              protocol::SubscriptionKind kind, const Target& target,
                                              const PendingTarget& identity, IoCommand command,
                                              const SendCommand& send);

// Takes back one count of the first entry of (kind, target), removing it at 0; no entry:
// nothing. The list must be locked by the caller.
void dec_active(std::vector<ContractSubEntry>& list, protocol::SubscriptionKind kind, const protocol::Contract& c);
void dec_active(std::vector<FullSubEntry>& list, protocol::SubscriptionKind kind, kvbe::SecType sec_type);

// The pending map must be locked by the caller.
void evict_stale_pending(std::map<std::int32_t, PendingSubEntry>& pending,
                         std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
void evict_pending_for_identity(std::map<std::int32_t, PendingSubEntry>& pending, const PendingTarget& identity);

// Settles the server's answer to a subscribe: the pending entry goes; a refusal (any
// result but 0) also takes back one count of its subscription, so it is not replayed. An
// answer with no pending entry changes nothing.
void apply_req_response(PendingMap& pending, ContractSubList& contracts, FullSubList& full, std::int32_t req_id,
                        std::uint32_t result);

// Sets `exhausted` and publishes ReconnectsExhausted; a full ring counts the drop.
void mark_and_publish_exhausted(std::atomic<bool>& exhausted, std::atomic<std::uint64_t>& dropped,
                                kvbe::RemoveReason reason, std::uint32_t attempts, EventPublisher& publisher);

// ---- implementation of the templates ----

namespace detail {

template <class Entry, class Target>
typename std::vector<Entry>::iterator find_entry(std::vector<Entry>& list, protocol::SubscriptionKind kind,
                                                 const Target& target) {
    for (auto it = list.begin(); it != list.end(); ++it)
        if (it->kind == kind && it->target() == target) return it;
    return list.end();
}

}  // namespace detail

template <class Entry, class Target>
Result<void> track_inflight_subscribe(PendingMap& pending, SubscriptionList<Entry>& list,
                                      protocol::SubscriptionKind kind, const Target& target, std::int32_t req_id,
                                      PendingTarget pending_target, IoCommand command, const SendCommand& send) {
    std::lock_guard pending_lock(pending.mu);
    {
        std::lock_guard list_lock(list.mu);
        if (auto it = detail::find_entry(list.entries, kind, target); it != list.entries.end()) {
            if (it->count < UINT32_MAX) ++it->count;
        } else {
            list.entries.push_back(Entry{kind, target, 1, next_active_generation()});
        }
    }
    evict_stale_pending(pending.entries);
    pending.entries.insert_or_assign(req_id, PendingSubEntry{std::move(pending_target), std::chrono::steady_clock::now()});
    auto sent = send(std::move(command));
    if (sent) return sent;
    pending.entries.erase(req_id);
    {
        std::lock_guard list_lock(list.mu);
        dec_active(list.entries, kind, target);
    }
    return sent;
}

template <class Entry, class Target>
Result<void> send_then_untrack_on_unsubscribe(PendingMap& pending, SubscriptionList<Entry>& list,
                                              protocol::SubscriptionKind kind, const Target& target,
                                              const PendingTarget& identity, IoCommand command,
                                              const SendCommand& send) {
    std::lock_guard pending_lock(pending.mu);
    if (auto sent = send(std::move(command)); !sent) return sent;
    {
        std::lock_guard list_lock(list.mu);
        std::erase_if(list.entries, [&](const Entry& e) { return e.kind == kind && e.target() == target; });
    }
    evict_pending_for_identity(pending.entries, identity);
    return {};
}

}  // namespace corvexa::kesta
