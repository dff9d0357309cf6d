#include "corvexa/kesta/tracking.hpp"

#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>

#include "corvexa/kesta/protocol/wire.hpp"
#include "corvexa/kesta/stream_error.hpp"
#include "corvexa/observability/log.hpp"

namespace corvexa::kesta {

namespace {

std::atomic<std::uint64_t> g_next_active_gen{1};

std::size_t mix(std::size_t seed, std::size_t v) noexcept {
    return seed ^ (v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

Error shut_down() { return session_refused(SessionRefusal::ShutDown); }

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

Error pending_bound_reached(std::size_t allowance, std::size_t sent) {
    const std::string what =
        sent == 0 ? std::string("sent nothing")
                  : "sent its first " + std::to_string(sent) + " subscriptions and none of the rest";
    return Error::stream(
        StreamErrorKind::TooManyRequests,
        "subscribe refused: " + std::to_string(allowance) +
            " repeated subscribe requests are waiting for the server's answer, the bound on the requests that wait "
            "beyond one for each listed subscription; none of them is dropped, since each answer can still change "
            "the list, so this call " + what + " -- call again once the server has answered (ReqResponse events), "
            "or unsubscribe what you subscribed again and again, which ends its requests' wait");
}

Result<io_command::WriteFrame> request_frame(const PendingTarget& target, std::int32_t req_id, bool unsubscribe) {
    const auto code = [&](protocol::SubscriptionKind kind) {
        return static_cast<std::uint8_t>(unsubscribe ? protocol::unsubscribe_code(kind) : protocol::subscribe_code(kind));
    };
    if (const auto* c = std::get_if<PendingTarget::PerContract>(&target.v)) {
        auto payload = protocol::build_subscribe_payload(req_id, c->contract);
        if (!payload) return std::unexpected(std::move(payload.error()));
        return io_command::WriteFrame{code(c->kind), std::move(*payload)};
    }
    const auto& f = std::get<PendingTarget::FullType>(target.v);
    return io_command::WriteFrame{code(f.kind), protocol::build_full_stream_payload(req_id, f.sec_type)};
}

template <class F>
decltype(auto) SubscriptionSet::on_list_locked(const PendingTarget& target, F&& f) {
    return std::visit(
        [&](const auto& key) -> decltype(auto) {
            if constexpr (std::is_same_v<std::decay_t<decltype(key)>, PendingTarget::PerContract>)
                return f(contracts_, key);
            else
                return f(full_, key);
        },
        target.v);
}

SubEntry* SubscriptionSet::find_locked(const PendingTarget& target) {
    return on_list_locked(target, [](auto& list, const auto& key) { return list.find(key); });
}

void SubscriptionSet::on_this_link_locked(SubEntry& e) {
    if (e.sent_on == link_) return;
    e.sent_on = link_;
    e.count = 0;
    e.latest = kNoRequest;
    e.kept = false;
}

void SubscriptionSet::count_locked(const PendingTarget& target) {
    if (SubEntry* e = find_locked(target)) {
        on_this_link_locked(*e);
        if (e->count < UINT32_MAX) ++e->count;
        return;
    }
    const SubEntry fresh{1, next_active_generation(), link_, kNoRequest};
    on_list_locked(target, [&](auto& list, const auto& key) { list.append(key, fresh); });
}

void SubscriptionSet::uncount_locked(const PendingTarget& target) {
    evict_pending_locked(target);
    on_list_locked(target, [](auto& list, const auto& key) { list.erase(key); });
}

void SubscriptionSet::evict_pending_locked(const PendingTarget& target) {
    SubEntry* e = find_locked(target);
    if (e == nullptr || e->sent_on != link_) return;
    for (std::int32_t id = std::exchange(e->latest, kNoRequest); id != kNoRequest;) {
        const Pending* p = pending_.find(id);
        if (p == nullptr) break;
        const std::int32_t earlier = p->earlier;
        unqueue_locked(id);
        pending_.erase(id);
        id = earlier;
    }
}

std::optional<SubscriptionSet::Pending> SubscriptionSet::remove_pending_locked(std::int32_t req_id) {
    Pending* found = pending_.find(req_id);
    if (found == nullptr) return std::nullopt;
    Pending p = std::move(*found);
    pending_.erase(req_id);
    unqueue_locked(req_id);
    if (p.earlier != kNoRequest) {
        if (Pending* earlier = pending_.find(p.earlier)) earlier->later = p.later;
    }
    if (p.later != kNoRequest) {
        if (Pending* later = pending_.find(p.later)) later->earlier = p.earlier;
    } else if (SubEntry* e = find_locked(p.target); e != nullptr && e->sent_on == link_ && e->latest == req_id) {
        // The next older one is the newest now: nothing newer stands behind it.
        e->latest = p.earlier;
        if (p.earlier != kNoRequest) unqueue_locked(p.earlier);
    }
    return p;
}

void SubscriptionSet::unqueue_locked(std::int32_t req_id) {
    if (!held_.erase(req_id)) droppable_.erase(req_id);
}

void SubscriptionSet::keep_locked(const Pending& p) {
    SubEntry* e = find_locked(p.target);
    if (e == nullptr || e->generation != p.generation || e->sent_on != link_ || e->kept) return;
    e->kept = true;
    // Every pending request of the entry but its newest is superseded, and held until now.
    const Pending* newest = e->latest == kNoRequest ? nullptr : pending_.find(e->latest);
    for (std::int32_t id = newest ? newest->earlier : kNoRequest; id != kNoRequest;) {
        const Pending* q = pending_.find(id);
        if (q == nullptr) break;
        held_.erase(id);
        droppable_.append(id, Superseded{});
        id = q->earlier;
    }
}

void SubscriptionSet::drop_one_locked() {
    const auto oldest = droppable_.peek(oldest_droppable_);
    if (!oldest) return;
    const std::int32_t id = *oldest->first;
    // Its count stays: the entry is kept, so no answer to it could change the list.
    remove_pending_locked(id);
    if (dropped_++ == 0) {
        log::warn(kIoLoopLogTarget,
                  "stream subscription requests waiting for an answer passed one for each listed subscription and " +
                      std::to_string(allowance_) +
                      " more: repeated requests of subscriptions the server has already kept (accepted, or one of "
                      "their requests expired) are dropped unanswered, keeping their count, since their answers "
                      "cannot change the list (further drops are only counted)",
                  {{"req_id", static_cast<std::int64_t>(id)}});
    }
}

Result<void> SubscriptionSet::room_locked(std::size_t extra) const {
    // A request superseded in a kept entry can be dropped as soon as it is queued, so only
    // those of entries no answer has kept count against what can be dropped.
    if (held_.size() + extra <= allowance_) return {};
    return std::unexpected(pending_bound_reached(allowance_));
}

std::size_t SubscriptionSet::superseding_locked(std::span<const std::pair<PendingTarget, std::int32_t>> requests) {
    // Targets with no request pending here that the list asks for more than once: the
    // second supersedes the first.
    std::unordered_set<PendingTarget::PerContract, PerContractHash> contracts;
    std::unordered_set<PendingTarget::FullType, FullTypeHash> full;
    std::size_t extra = 0;
    for (const auto& [target, id] : requests) {
        const SubEntry* e = find_locked(target);
        const bool kept = e != nullptr && e->sent_on == link_ && e->kept;
        if (e != nullptr && e->sent_on == link_ && e->latest != kNoRequest) {
            extra += kept ? 0 : 1;
            continue;
        }
        const bool again = std::visit(
            [&](const auto& key) {
                if constexpr (std::is_same_v<std::decay_t<decltype(key)>, PendingTarget::PerContract>)
                    return !contracts.insert(key).second;
                else
                    return !full.insert(key).second;
            },
            target.v);
        if (again && !kept) ++extra;
    }
    return extra;
}

void SubscriptionSet::add_pending_locked(std::int32_t req_id, const PendingTarget& target, Clock::time_point now) {
    remove_pending_locked(req_id);  // an id of 2^31 requests ago
    SubEntry* e = find_locked(target);  // listed by now
    Pending fresh{target, e ? e->generation : 0, now, kNoRequest, kNoRequest};
    if (e != nullptr) {
        if (e->latest != kNoRequest) {
            if (Pending* newest = pending_.find(e->latest)) {
                newest->later = req_id;
                fresh.earlier = e->latest;
                if (e->kept)
                    droppable_.append(e->latest, Superseded{});
                else
                    held_.append(e->latest, Superseded{});
            }
        }
        e->latest = req_id;
    }
    pending_.append(req_id, std::move(fresh));
    while (held_.size() + droppable_.size() > allowance_ && !droppable_.empty()) drop_one_locked();
}

void SubscriptionSet::expire_locked(Clock::time_point now) {
    while (auto oldest = pending_.peek(oldest_)) {
        if (now - oldest->second->sent_at < kPendingExpiry) return;
        // It keeps its count, as an accepted one does.
        if (auto p = remove_pending_locked(*oldest->first)) keep_locked(*p);
    }
}

// The command is queued first: a refused one (a full queue) then changes nothing, not even
// a hole in a list, however often a caller retries. The io thread cannot settle the answer
// before the entry exists, since settling takes the lock held here.
Result<void> SubscriptionSet::subscribe(Owner owner, const PendingTarget& target, std::int32_t req_id,
                                        IoCommand command, const SendCommand& send) {
    std::lock_guard lk(mu_);
    if (owner != owner_) return std::unexpected(shut_down());
    const auto now = Clock::now();
    expire_locked(now);
    const SubEntry* e = find_locked(target);
    const bool supersedes = e != nullptr && e->sent_on == link_ && e->latest != kNoRequest && !e->kept;
    if (auto room = room_locked(supersedes ? 1 : 0); !room) return room;
    if (auto sent = send(std::move(command)); !sent) return sent;
    count_locked(target);
    add_pending_locked(req_id, target, now);
    return {};
}

Result<void> SubscriptionSet::subscribe_all(Owner owner,
                                            std::span<const std::pair<PendingTarget, std::int32_t>> requests,
                                            IoCommand command, const SendCommand& send) {
    std::lock_guard lk(mu_);
    if (owner != owner_) return std::unexpected(shut_down());
    const auto now = Clock::now();
    expire_locked(now);
    if (auto room = room_for_locked(requests); !room) return room;
    if (auto sent = send(std::move(command)); !sent) return sent;
    pending_.reserve(pending_.size() + requests.size());
    contracts_.reserve(contracts_.size() + requests.size());
    for (const auto& [target, id] : requests) {
        count_locked(target);
        add_pending_locked(id, target, now);
    }
    return {};
}

Result<void> SubscriptionSet::room_for_locked(std::span<const std::pair<PendingTarget, std::int32_t>> requests) {
    // At most every request supersedes one: no need to look closer while that fits.
    if (room_locked(requests.size())) return {};
    return room_locked(superseding_locked(requests));
}

Result<void> SubscriptionSet::check_room(Owner owner,
                                         std::span<const std::pair<PendingTarget, std::int32_t>> requests) {
    std::lock_guard lk(mu_);
    if (owner != owner_) return std::unexpected(shut_down());
    expire_locked(Clock::now());
    return room_for_locked(requests);
}

bool SubscriptionSet::sent_here_locked(const PendingTarget& target) {
    const SubEntry* e = find_locked(target);
    return e == nullptr || e->sent_on == link_;
}

// Looked at under the lock the restore's walk takes for each step: an entry it has not
// sent when the unsubscribe comes is gone before the walk gets to it, and one it has sent
// is on the connection before the unsubscribe, which the io thread takes after it.
Result<bool> SubscriptionSet::unsubscribe(Owner owner, const PendingTarget& target, IoCommand command,
                                          const SendCommand& send) {
    std::lock_guard lk(mu_);
    if (owner != owner_) return std::unexpected(shut_down());
    const bool queued = sent_here_locked(target);
    if (queued) {
        if (auto sent = send(std::move(command)); !sent) return std::unexpected(std::move(sent.error()));
    }
    uncount_locked(target);
    return queued;
}

Result<std::size_t> SubscriptionSet::unsubscribe_all(Owner owner, std::span<const PendingTarget> targets,
                                                     io_command::WriteFrames command, const SendCommand& send) {
    std::lock_guard lk(mu_);
    if (owner != owner_) return std::unexpected(shut_down());
    auto& frames = command.frames;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < targets.size() && i < frames.size(); ++i) {
        if (!sent_here_locked(targets[i])) continue;
        if (kept != i) frames[kept] = std::move(frames[i]);  // a vector moved onto itself is emptied
        ++kept;
    }
    frames.erase(frames.begin() + static_cast<std::ptrdiff_t>(kept), frames.end());
    if (kept > 0) {
        if (auto sent = send(std::move(command)); !sent) return std::unexpected(std::move(sent.error()));
    }
    for (const auto& target : targets) uncount_locked(target);
    return kept;
}

void SubscriptionSet::settle(std::int32_t req_id, std::uint32_t result) {
    std::lock_guard lk(mu_);
    const auto p = remove_pending_locked(req_id);
    if (!p) return;
    if (result == 0) {
        keep_locked(*p);
        return;
    }
    SubEntry* e = find_locked(p->target);
    const bool listed = e != nullptr && e->generation == p->generation;
    if (listed && --e->count > 0) {
        // What the user holds is as it was: a repeat refused while the first stands.
        if (log::enabled(log::Level::Debug, kIoLoopLogTarget))
            log::debug(kIoLoopLogTarget,
                       "stream subscription request rejected; the subscription stays listed while another of its "
                       "requests is not refused",
                       {{"req_id", static_cast<std::int64_t>(req_id)}, {"result", static_cast<std::uint64_t>(result)}});
        return;
    }
    if (listed) uncount_locked(p->target);
    log::warn(kIoLoopLogTarget, "stream subscription rejected and dropped; it will not be replayed on reconnect",
              {{"req_id", static_cast<std::int64_t>(req_id)}, {"result", static_cast<std::uint64_t>(result)}});
}

void SubscriptionSet::adopt(Owner owner) {
    std::lock_guard lk(mu_);
    owner_ = owner;
    ++link_;
    pending_.clear();
    held_.clear();
    droppable_.clear();
}

bool SubscriptionSet::next_connection(Owner owner, const std::function<void()>& then) {
    std::lock_guard lk(mu_);
    if (owner != owner_) return false;
    ++link_;
    pending_.clear();
    held_.clear();
    droppable_.clear();
    if (then) then();
    return true;
}

void SubscriptionSet::release(Owner owner) {
    std::lock_guard lk(mu_);
    if (owner_ == owner) owner_ = nullptr;
}

void SubscriptionSet::forget_locked() {
    owner_ = nullptr;
    contracts_.clear();
    full_.clear();
    pending_.clear();
    held_.clear();
    droppable_.clear();
}

void SubscriptionSet::forget() {
    std::lock_guard lk(mu_);
    forget_locked();
}

// Checked and forgotten under one lock: a session adopting the set in between keeps it.
void SubscriptionSet::forget_if_owner(Owner owner) {
    std::lock_guard lk(mu_);
    if (owner_ == owner) forget_locked();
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
            uncount_locked(*target);
            if (failed) *failed = std::move(*target);
            return Step::Failed;
        }
        if (*sent == Sent::Left) return Step::Left;
        if (*sent == Sent::Stopped) return Step::Stopped;
        on_this_link_locked(*entry);
        entry->count = 1;
        add_pending_locked(id, *target, Clock::now());
        return Step::Sent;
    }
}

template <class Target, class Order, class Of>
std::vector<std::pair<protocol::SubscriptionKind, Target>> SubscriptionSet::listed(const Order& list,
                                                                                   Of target_of) const {
    std::lock_guard lk(mu_);
    std::vector<std::pair<protocol::SubscriptionKind, Target>> out;
    out.reserve(list.size());
    list.for_each([&](const auto& key, const SubEntry&) { out.emplace_back(key.kind, target_of(key)); });
    return out;
}

std::vector<std::pair<protocol::SubscriptionKind, protocol::Contract>> SubscriptionSet::contracts() const {
    return listed<protocol::Contract>(contracts_, [](const auto& key) { return key.contract; });
}

std::vector<std::pair<protocol::SubscriptionKind, kvbe::SecType>> SubscriptionSet::full() const {
    return listed<kvbe::SecType>(full_, [](const auto& key) { return key.sec_type; });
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

std::uint64_t SubscriptionSet::dropped_pending() const {
    std::lock_guard lk(mu_);
    return dropped_;
}

std::size_t SubscriptionSet::superseded_count() const {
    std::lock_guard lk(mu_);
    return held_.size() + droppable_.size();
}

void SubscriptionSet::expire_pending(Clock::time_point now) {
    std::lock_guard lk(mu_);
    expire_locked(now);
}

std::uint64_t SubscriptionSet::moved() const {
    std::lock_guard lk(mu_);
    return contracts_.moved() + full_.moved() + pending_.moved() + held_.moved() + droppable_.moved();
}

}  // namespace corvexa::kesta
