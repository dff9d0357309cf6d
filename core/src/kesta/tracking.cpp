#include "corvexa/kesta/tracking.hpp"

#include "corvexa/observability/log.hpp"

namespace corvexa::kesta {

namespace {

std::atomic<std::uint64_t> g_next_active_gen{1};

template <class Entry, class Target>
void dec_first(std::vector<Entry>& list, protocol::SubscriptionKind kind, const Target& target) {
    auto it = detail::find_entry(list, kind, target);
    if (it == list.end()) return;
    if (--it->count == 0) list.erase(it);
}

}  // namespace

std::uint64_t next_active_generation() noexcept { return g_next_active_gen.fetch_add(1); }

void dec_active(std::vector<ContractSubEntry>& list, protocol::SubscriptionKind kind, const protocol::Contract& c) {
    dec_first(list, kind, c);
}

void dec_active(std::vector<FullSubEntry>& list, protocol::SubscriptionKind kind, kvbe::SecType sec_type) {
    dec_first(list, kind, sec_type);
}

void evict_stale_pending(std::map<std::int32_t, PendingSubEntry>& pending, std::chrono::steady_clock::time_point now) {
    std::erase_if(pending, [&](const auto& item) {
        const auto age = now - item.second.sent_at;
        return age >= kPendingExpiry;
    });
}

void evict_pending_for_identity(std::map<std::int32_t, PendingSubEntry>& pending, const PendingTarget& identity) {
    std::erase_if(pending, [&](const auto& item) { return item.second.target == identity; });
}

void apply_req_response(PendingMap& pending, ContractSubList& contracts, FullSubList& full, std::int32_t req_id,
                        std::uint32_t result) {
    std::lock_guard pending_lock(pending.mu);
    auto it = pending.entries.find(req_id);
    if (it == pending.entries.end()) return;
    if (result != 0) {
        std::visit(
            [&](const auto& t) {
                using T = std::decay_t<decltype(t)>;
                if constexpr (std::is_same_v<T, PendingTarget::PerContract>) {
                    std::lock_guard list_lock(contracts.mu);
                    dec_active(contracts.entries, t.kind, t.contract);
                } else {
                    std::lock_guard list_lock(full.mu);
                    dec_active(full.entries, t.kind, t.sec_type);
                }
            },
            it->second.target.v);
        log::warn(kIoLoopLogTarget, "stream subscription rejected and dropped; it will not be replayed on reconnect",
                  {{"req_id", static_cast<std::int64_t>(req_id)}, {"result", static_cast<std::uint64_t>(result)}});
    }
    pending.entries.erase(it);
}

void mark_and_publish_exhausted(std::atomic<bool>& exhausted, std::atomic<std::uint64_t>& dropped,
                                kvbe::RemoveReason reason, std::uint32_t attempts, EventPublisher& publisher) {
    exhausted.store(true);
    if (publisher.try_publish(KestaEventInternal(StreamControl(control::ReconnectsExhausted{reason, attempts}))))
        return;
    dropped.fetch_add(1);
    log::warn(kIoLoopLogTarget, "ring full while publishing ReconnectsExhausted; dropped");
}

}  // namespace corvexa::kesta
