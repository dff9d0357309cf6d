#include "corvexa/kesta/tracking.hpp"

#include <string_view>

#include "corvexa/observability/log.hpp"

namespace corvexa::kesta {

namespace {

std::atomic<std::uint64_t> g_next_active_gen{1};

std::size_t mix(std::size_t seed, std::size_t v) noexcept {
    return seed ^ (v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

Error shut_down() { return Error::stream(StreamErrorKind::Disconnected, "client is shut down"); }

}  // namespace

std::size_t PerContractHash::operator()(const PendingTarget::PerContract& t) const noexcept {
    const auto& c = t.contract;
    std::size_t h = std::hash<std::string_view>{}(c.root());
    h = mix(h, static_cast<std::size_t>(t.kind));
    h = mix(h, static_cast<std::size_t>(c.sec_type));
    h = mix(h, c.expiration ? static_cast<std::size_t>(static_cast<std::uint32_t>(*c.expiration)) : 1);
    h = mix(h, c.is_call ? static_cast<std::size_t>(*c.is_call) + 2 : 0);
    return mix(h, c.strike_thousandths ? static_cast<std::size_t>(static_cast<std::uint32_t>(*c.strike_thousandths)) : 3);
}

std::size_t FullTypeHash::operator()(const PendingTarget::FullType& t) const noexcept {
    return mix(static_cast<std::size_t>(t.kind), static_cast<std::size_t>(t.sec_type));
}

std::uint64_t next_active_generation() noexcept { return g_next_active_gen.fetch_add(1); }

SubEntry* SubscriptionSet::find_locked(const PendingTarget& target) {
    return std::visit(
        [&](const auto& t) -> SubEntry* {
            using T = std::decay_t<decltype(t)>;
            if constexpr (std::is_same_v<T, PendingTarget::PerContract>)
                return contracts_.find(t);
            else
                return full_.find(t);
        },
        target.v);
}

std::optional<SubEntry> SubscriptionSet::count_locked(const PendingTarget& target) {
    if (SubEntry* e = find_locked(target)) {
        const SubEntry before = *e;
        if (e->sent_on != link_)
            e->count = 1;
        else if (e->count < UINT32_MAX)
            ++e->count;
        e->sent_on = link_;
        return before;
    }
    const SubEntry fresh{1, next_active_generation(), link_};
    std::visit(
        [&](const auto& t) {
            using T = std::decay_t<decltype(t)>;
            if constexpr (std::is_same_v<T, PendingTarget::PerContract>)
                contracts_.append(t, fresh);
            else
                full_.append(t, fresh);
        },
        target.v);
    return std::nullopt;
}

void SubscriptionSet::uncount_locked(const PendingTarget& target, const std::optional<SubEntry>& before) {
    if (before) {
        if (SubEntry* e = find_locked(target)) *e = *before;
        return;
    }
    std::visit([&](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, PendingTarget::PerContract>)
            contracts_.erase(t);
        else
            full_.erase(t);
    }, target.v);
}

void SubscriptionSet::add_pending_locked(std::int32_t req_id, const PendingTarget& target, Clock::time_point now) {
    const SubEntry* e = find_locked(target);
    pending_.erase(req_id);  // an id of 2^31 requests ago
    pending_.append(req_id, Pending{target, e ? e->generation : 0, now});
}

void SubscriptionSet::expire_locked(Clock::time_point now) {
    while (auto oldest = pending_.peek(oldest_)) {
        if (now - oldest->second->sent_at < kPendingExpiry) return;
        pending_.erase(*oldest->first);
    }
}

void SubscriptionSet::clear_pending_locked() { pending_.clear(); }

Result<void> SubscriptionSet::subscribe(Owner owner, const PendingTarget& target, std::int32_t req_id,
                                        IoCommand command, const SendCommand& send) {
    std::lock_guard lk(mu_);
    if (owner != owner_) return std::unexpected(shut_down());
    const auto now = Clock::now();
    expire_locked(now);
    const auto before = count_locked(target);
    add_pending_locked(req_id, target, now);
    auto sent = send(std::move(command));
    if (sent) return sent;
    pending_.erase(req_id);
    uncount_locked(target, before);
    return sent;
}

Result<void> SubscriptionSet::subscribe_all(Owner owner,
                                            const std::vector<std::pair<PendingTarget, std::int32_t>>& requests,
                                            IoCommand command, const SendCommand& send) {
    std::lock_guard lk(mu_);
    if (owner != owner_) return std::unexpected(shut_down());
    const auto now = Clock::now();
    expire_locked(now);
    std::vector<std::optional<SubEntry>> before;
    before.reserve(requests.size());
    pending_.reserve(pending_.size() + requests.size());
    contracts_.reserve(contracts_.size() + requests.size());
    for (const auto& [target, id] : requests) {
        before.push_back(count_locked(target));
        add_pending_locked(id, target, now);
    }
    auto sent = send(std::move(command));
    if (sent) return sent;
    for (std::size_t i = requests.size(); i-- > 0;) {
        pending_.erase(requests[i].second);
        uncount_locked(requests[i].first, before[i]);
    }
    return sent;
}

Result<void> SubscriptionSet::unsubscribe(Owner owner, const PendingTarget& target, IoCommand command,
                                          const SendCommand& send) {
    std::lock_guard lk(mu_);
    if (owner != owner_) return std::unexpected(shut_down());
    if (auto sent = send(std::move(command)); !sent) return sent;
    uncount_locked(target, std::nullopt);
    return {};
}

void SubscriptionSet::settle(std::int32_t req_id, std::uint32_t result) {
    std::lock_guard lk(mu_);
    Pending* found = pending_.find(req_id);
    if (found == nullptr) return;
    const Pending p = std::move(*found);
    pending_.erase(req_id);
    if (result == 0) return;
    if (SubEntry* e = find_locked(p.target); e != nullptr && e->generation == p.generation) {
        if (--e->count == 0) uncount_locked(p.target, std::nullopt);
    }
    log::warn(kIoLoopLogTarget, "stream subscription rejected and dropped; it will not be replayed on reconnect",
              {{"req_id", static_cast<std::int64_t>(req_id)}, {"result", static_cast<std::uint64_t>(result)}});
}

void SubscriptionSet::adopt(Owner owner) {
    std::lock_guard lk(mu_);
    owner_ = owner;
    ++link_;
    clear_pending_locked();
}

bool SubscriptionSet::next_connection(Owner owner, const std::function<void()>& then) {
    std::lock_guard lk(mu_);
    if (owner != owner_) return false;
    ++link_;
    clear_pending_locked();
    if (then) then();
    return true;
}

void SubscriptionSet::release(Owner owner) {
    std::lock_guard lk(mu_);
    if (owner_ == owner) owner_ = nullptr;
}

void SubscriptionSet::forget() {
    std::lock_guard lk(mu_);
    owner_ = nullptr;
    contracts_.clear();
    full_.clear();
    clear_pending_locked();
}

void SubscriptionSet::forget_if_owner(Owner owner) {
    {
        std::lock_guard lk(mu_);
        if (owner_ != owner) return;
    }
    forget();
}

SubscriptionSet::Step SubscriptionSet::send_next(Owner owner, Cursor& cursor, const SendEntry& send,
                                                 PendingTarget* failed) {
    std::lock_guard lk(mu_);
    while (true) {
        if (owner != owner_) return Step::NotOwner;
        std::optional<PendingTarget> target;
        SubEntry* entry = nullptr;
        if (!cursor.in_full) {
            if (auto next = contracts_.next(cursor.contracts)) {
                target = PendingTarget{*next->first};
                entry = next->second;
            } else {
                cursor.in_full = true;
            }
        }
        if (cursor.in_full) {
            auto next = full_.next(cursor.full);
            if (!next) {
                // What the per-contract list gained meanwhile is still to come.
                if (auto late = contracts_.next(cursor.contracts)) {
                    target = PendingTarget{*late->first};
                    entry = late->second;
                } else {
                    return Step::End;
                }
            } else {
                target = PendingTarget{*next->first};
                entry = next->second;
            }
        }
        if (entry->sent_on == link_) continue;
        const std::int32_t id = take_request_id();
        auto sent = send(*target, id);
        if (!sent) {
            if (failed) *failed = std::move(*target);
            return Step::Failed;
        }
        if (!*sent) return Step::Left;
        entry->sent_on = link_;
        entry->count = 1;
        add_pending_locked(id, *target, Clock::now());
        return Step::Sent;
    }
}

std::vector<std::pair<protocol::SubscriptionKind, protocol::Contract>> SubscriptionSet::contracts() const {
    std::lock_guard lk(mu_);
    std::vector<std::pair<protocol::SubscriptionKind, protocol::Contract>> out;
    out.reserve(contracts_.size());
    contracts_.for_each([&](const auto& key, const SubEntry&) { out.emplace_back(key.kind, key.contract); });
    return out;
}

std::vector<std::pair<protocol::SubscriptionKind, kvbe::SecType>> SubscriptionSet::full() const {
    std::lock_guard lk(mu_);
    std::vector<std::pair<protocol::SubscriptionKind, kvbe::SecType>> out;
    out.reserve(full_.size());
    full_.for_each([&](const auto& key, const SubEntry&) { out.emplace_back(key.kind, key.sec_type); });
    return out;
}

std::optional<SubEntry> SubscriptionSet::entry(const PendingTarget& target) const {
    std::lock_guard lk(mu_);
    if (const SubEntry* e = const_cast<SubscriptionSet*>(this)->find_locked(target)) return *e;
    return std::nullopt;
}

std::size_t SubscriptionSet::pending_count() const {
    std::lock_guard lk(mu_);
    return pending_.size();
}

bool SubscriptionSet::is_pending(std::int32_t req_id) const {
    std::lock_guard lk(mu_);
    return pending_.find(req_id) != nullptr;
}

void SubscriptionSet::expire_pending(Clock::time_point now) {
    std::lock_guard lk(mu_);
    expire_locked(now);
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
