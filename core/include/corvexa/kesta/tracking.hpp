#pragma once
// What the user of a live session holds: two lists of live subscriptions (per contract
// and per security type), each in subscribe order and each entry counted, and the map of
// subscribe requests sent on the current connection but not yet answered. One set serves
// every session of its owner in turn (a face's reconnect hands it from the old session to
// the new), so nothing is copied aside: only the user's subscribe and unsubscribe calls,
// the server's refusals and a stop change it, and every restore (a user's reconnect, the
// io thread's replay) walks it as it is at each step.
//
// One lock guards it all, a leaf but for the command queue that a send takes under it.
// Every call is amortised O(1) (an unsubscribe O(1) for each request of its target it
// takes out): entries are found by key, each entry links its own pending requests, expired
// requests leave from the front of a queue in the order they were sent, and those dropped
// past the bound from the front of a queue of the ones no answer can change.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "corvexa/error.hpp"
#include "corvexa/kesta/command_queue.hpp"
#include "corvexa/kesta/events.hpp"
#include "corvexa/kesta/protocol/subscription.hpp"
#include "corvexa/util/keyed_order.hpp"
#include "corvexa/util/library_mutex.hpp"

namespace corvexa::kesta {

// What a request is about: (kind, contract) or (kind, security type). Full-stream entries
// carry the kind Trade (full-stream trades) or OpenInterest.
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

// The frame that asks for `target` (or, `unsubscribe`, for its end) under `req_id`.
Result<io_command::WriteFrame> request_frame(const PendingTarget& target, std::int32_t req_id, bool unsubscribe);
// The subscribe frame that asks for `target` again under `req_id`: what every restore
// writes, the io thread's replay and a user's reconnect alike.
inline Result<io_command::WriteFrame> resubscribe_frame(const PendingTarget& target, std::int32_t req_id) {
    return request_frame(target, req_id, false);
}

struct PerContractHash {
    std::size_t operator()(const PendingTarget::PerContract& t) const noexcept;
};
struct FullTypeHash {
    std::size_t operator()(const PendingTarget::FullType& t) const noexcept;
};

// A request id that no request has (ids are never negative).
inline constexpr std::int32_t kNoRequest = -1;

// One listed subscription.
struct SubEntry {
    std::uint32_t count = 1;  // subscribe requests on the current connection not refused; at least 1 while listed
    std::uint64_t generation = 0;  // from next_active_generation(): a target listed again is new
    std::uint64_t sent_on = 0;     // the connection it was last sent on (SubscriptionSet::link)
    // Its newest request still pending on that connection, the head of a chain through the
    // older ones (kNoRequest: none). Meaningful only while sent_on is the current connection.
    std::int32_t latest = kNoRequest;
    // Whether one of its requests on that connection counts without waiting for an answer:
    // one the server accepted, or one that expired and kept its count. A refusal then takes
    // back a count that is not the last, so the entry stays listed on that connection
    // whatever its pending requests are answered.
    bool kept = false;
};

// A pending request this old (or older) is dropped by the next subscribe, and keeps its
// count, as an accepted one does: its subscription stays listed and is restored on a
// reconnect, and a refusal that comes after the expiry is one nobody waits for, which
// changes nothing (the server may then hold less than the list says).
inline constexpr std::chrono::seconds kPendingExpiry{300};
// How many superseded requests may be pending (those a newer request of the same
// subscription follows); the newest of each listed subscription is pending besides, so a
// list the server has yet to answer is pending whole, however long (a slow server's
// sockets hold hundreds of thousands of requests). An unsubscribe takes its target's
// requests out, so what is pending is requests of listed subscriptions. Each subscribe is
// counted and each refusal takes one count back, so a subscription stays listed while one
// of its requests has not been refused: the answer to a superseded request matters as much
// as the newest one's (a server at its limit may keep the first and refuse the repeat).
// Past the bound, the only requests dropped are those of subscriptions an answer already
// kept (SubEntry::kept), which keep their count, since no answer can change the list then.
// When none of those is left, a subscribe that would pass the bound is refused
// (pending_bound_reached) and changes nothing; a server that answers nothing frees room
// by the expiry. Each request costs about 290 bytes (its place in the map and in a queue,
// their slices of the indexes, a share of the slots' spare room); the allowance is four
// times what the command queue holds (kMaxQueuedRequests), about 18 MiB.
inline constexpr std::size_t kPendingAllowance = 65536;

// The refusal (StreamErrorKind::TooManyRequests) of a subscribe that would pass the bound
// of `allowance` superseded requests waiting for an answer when none can be dropped; `sent`
// counts what the call had sent before it (a long list's earlier commands), none by default.
Error pending_bound_reached(std::size_t allowance, std::size_t sent = 0);

// The next generation of the process-wide counter (the first is 1).
std::uint64_t next_active_generation() noexcept;

// Queues a command, or reports why it could not be queued.
using SendCommand = std::function<Result<void>(IoCommand)>;

class SubscriptionSet {
public:
    using Clock = std::chrono::steady_clock;
    // The session allowed to change the set; a session that is not its owner (one torn
    // down, one not yet installed) changes nothing.
    using Owner = const void*;

    // `pending_allowance`: the bound on superseded requests pending (kPendingAllowance).
    explicit SubscriptionSet(std::size_t pending_allowance = kPendingAllowance) noexcept
        : allowance_(pending_allowance) {}
    std::size_t pending_allowance() const noexcept { return allowance_; }

    // A position of a restore's walk over both lists, the per-contract one first.
    struct Cursor {
        util::KeyedOrder<PendingTarget::PerContract, SubEntry, PerContractHash>::Cursor contracts;
        util::KeyedOrder<PendingTarget::FullType, SubEntry, FullTypeHash>::Cursor full;
        bool in_full = false;
    };
    // What one step of a walk did. Stopped: the walk's stop came, the entry stays unsent.
    enum class Step : std::uint8_t { Sent, Left, Failed, Stopped, End, NotOwner };
    // What a walk's send did with an entry: sent it, left it for a later restore, or
    // stopped the walk there (nothing is marked either way but when sent).
    enum class Sent : std::uint8_t { Yes, Left, Stopped };
    // Sends one entry (its target, under a new request id), or the failure that kept it
    // from being sent.
    using SendEntry = std::function<Result<Sent>(const PendingTarget& target, std::int32_t req_id)>;

    // The counter's next value in its low 31 bits: never negative. Shared by every session
    // of the set, so no two connections' requests share an id.
    std::int32_t take_request_id() noexcept {
        return static_cast<std::int32_t>(next_req_id_.fetch_add(1) & 0x7FFF'FFFFu);
    }

    // Queues `command`, then counts the target (a first request on this connection counts
    // 1) and records the request as pending, all under the lock, so the io thread cannot
    // settle the answer before the entry exists. A failed send changes nothing.
    // Refused ("client is shut down") for a session that is not the owner, and with
    // pending_bound_reached, before anything is sent, when the request would pass the bound
    // on superseded requests and none can be dropped.
    Result<void> subscribe(Owner owner, const PendingTarget& target, std::int32_t req_id, IoCommand command,
                           const SendCommand& send);
    // The same for several requests queued as one command: the set counts them all, or,
    // when the send fails or they would pass the bound, none.
    Result<void> subscribe_all(Owner owner, std::span<const std::pair<PendingTarget, std::int32_t>> requests,
                               IoCommand command, const SendCommand& send);
    // Whether `requests` would be taken within the bound as things stand: what a list sent
    // as several commands asks before the first, so that it is refused whole (another
    // caller's subscribes meanwhile can still take the room).
    Result<void> check_room(Owner owner, std::span<const std::pair<PendingTarget, std::int32_t>> requests);
    // Queues the unsubscribe command; once it is queued, the entry goes whatever its
    // count, and so do its pending requests: a late answer to one of its subscribes is one
    // nobody waits for, and changes nothing.
    // An entry not yet sent on the owner's connection (one a restore has still to send)
    // was never asked of that server, which may answer an unsubscribe of it with an error:
    // it leaves the lists, and so the restore, with nothing queued. True when the command
    // was queued.
    Result<bool> unsubscribe(Owner owner, const PendingTarget& target, IoCommand command, const SendCommand& send);
    // The same for several unsubscribes queued as one command, which holds one frame per
    // target, in order: the frames of entries not yet sent on the connection leave it, and
    // a command left with none is not queued. The frames queued.
    Result<std::size_t> unsubscribe_all(Owner owner, std::span<const PendingTarget> targets,
                                        io_command::WriteFrames command, const SendCommand& send);
    // Settles the server's answer to a subscribe: the pending entry goes; an acceptance
    // (result 0) keeps the entry listed on this connection (SubEntry::kept); a refusal (any
    // other result) takes back one count of the entry it was sent for, removing it at 0, so
    // it is not restored. An answer nobody waits for changes nothing.
    void settle(std::int32_t req_id, std::uint32_t result);

    // `owner` takes the set over on a new connection: no request is pending on it, and no
    // entry has been sent on it yet.
    void adopt(Owner owner);
    // `owner` (the io thread's session) moves to a new connection: as adopt, false (and
    // nothing done) when it is not the owner. `then` runs under the lock when it is.
    bool next_connection(Owner owner, const std::function<void()>& then = {});
    // The owner gives the set up and keeps it as it is, for the next session.
    void release(Owner owner);
    // A stop: everything goes, and no session owns the set.
    void forget();
    void forget_if_owner(Owner owner);

    // One step of a restore by `owner`: the next entry at the cursor not yet sent on the
    // owner's connection is given to `send` and, when sent, marked sent with a count of 1
    // and its request pending. Entries sent meanwhile are passed over; one unsubscribed
    // meanwhile is not there; one subscribed meanwhile is sent by its own call. An entry
    // that `send` fails is not sent on this connection and will not be: it leaves the
    // lists (a Failed step, `failed` receiving its target), so that they say what the
    // session holds. One the walk's stop left (Stopped) stays for the next restore.
    Step send_next(Owner owner, Cursor& cursor, const SendEntry& send, PendingTarget* failed = nullptr);

    // The lists as they are, in order.
    std::vector<std::pair<protocol::SubscriptionKind, protocol::Contract>> contracts() const;
    std::vector<std::pair<protocol::SubscriptionKind, kvbe::SecType>> full() const;
    std::optional<SubEntry> entry(const PendingTarget& target) const;
    std::size_t pending_count() const;
    bool is_pending(std::int32_t req_id) const;
    // The superseded requests of kept subscriptions dropped, in the order they became
    // droppable, to keep the superseded ones pending within the allowance; the first drop
    // logs a warning, the later ones are only counted.
    std::uint64_t dropped_pending() const;
    // The superseded requests pending: those the allowance bounds.
    std::size_t superseded_count() const;
    // Drops the requests sent `kPendingExpiry` or longer before `now`; each keeps its count.
    void expire_pending(Clock::time_point now);
    // The growth and compaction work of the lists and the pending map so far
    // (KeyedOrder::moved): within a constant times the calls made on the set.
    std::uint64_t moved() const;

private:
    struct Pending {
        PendingTarget target;
        std::uint64_t generation = 0;
        Clock::time_point sent_at;
        // The entry's chain of pending requests, newest at SubEntry::latest.
        std::int32_t earlier = kNoRequest;
        std::int32_t later = kNoRequest;
    };
    struct Superseded {};

    // `f(list, key)` on the list that holds `target`'s kind of key.
    template <class F>
    decltype(auto) on_list_locked(const PendingTarget& target, F&& f);
    SubEntry* find_locked(const PendingTarget& target);
    // Whether the owner's connection was asked for `target`: a listed entry sent on it, or
    // one not listed, whose unsubscribe goes out as asked.
    bool sent_here_locked(const PendingTarget& target);
    // Counts one request for `target` on this connection (a new entry at the end).
    void count_locked(const PendingTarget& target);
    // Takes the entry off its list, and its pending requests with it.
    void uncount_locked(const PendingTarget& target);
    // The entry as it stands on the current connection: one not yet counted there starts
    // with no count and no pending request.
    void on_this_link_locked(SubEntry& e);
    // Records the request as pending, the newest of its entry's; one it supersedes is
    // queued as held or droppable, a droppable one dropped first when the bound is reached
    // (room_locked said there is room).
    void add_pending_locked(std::int32_t req_id, const PendingTarget& target, Clock::time_point now);
    // Whether `extra` more superseded requests of entries no answer has kept fit, the
    // droppable ones dropped; pending_bound_reached when they do not.
    Result<void> room_locked(std::size_t extra) const;
    // How many of `requests` would supersede a request pending of an entry no answer has
    // kept (one pending already, or one earlier in the list).
    std::size_t superseding_locked(std::span<const std::pair<PendingTarget, std::int32_t>> requests);
    Result<void> room_for_locked(std::span<const std::pair<PendingTarget, std::int32_t>> requests);
    // Takes a request out of the queue of superseded ones it is in.
    void unqueue_locked(std::int32_t req_id);
    // The entry of `p` (as it was sent) is kept now: its superseded requests become
    // droppable.
    void keep_locked(const Pending& p);
    // Takes one request out of the map and of its entry's chain (the next older becoming
    // the newest when it was that); what it was, if it was pending.
    std::optional<Pending> remove_pending_locked(std::int32_t req_id);
    // Takes out every pending request of `target`'s entry.
    void evict_pending_locked(const PendingTarget& target);
    void drop_one_locked();
    void expire_locked(Clock::time_point now);
    void forget_locked();
    // A list's entries in order, each as (kind, target_of(key)).
    template <class Target, class Order, class Of>
    std::vector<std::pair<protocol::SubscriptionKind, Target>> listed(const Order& list, Of target_of) const;

    mutable util::Mutex mu_;
    util::KeyedOrder<PendingTarget::PerContract, SubEntry, PerContractHash> contracts_;
    util::KeyedOrder<PendingTarget::FullType, SubEntry, FullTypeHash> full_;
    struct IdHash {
        std::size_t operator()(std::int32_t id) const noexcept {
            return static_cast<std::size_t>(static_cast<std::uint32_t>(id) * 0x9E3779B97F4A7C15ULL >> 16);
        }
    };
    // In the order sent, so the oldest is at the front, where expiry looks.
    util::KeyedOrder<std::int32_t, Pending, IdHash> pending_;
    util::KeyedOrder<std::int32_t, Pending, IdHash>::Cursor oldest_;
    // The pending requests a newer one of the same entry follows, in two queues: those of
    // entries no answer has kept (held: their answers can change the list), and those of
    // kept ones, in the order they became droppable, what the bound drops.
    util::KeyedOrder<std::int32_t, Superseded, IdHash> held_;
    util::KeyedOrder<std::int32_t, Superseded, IdHash> droppable_;
    util::KeyedOrder<std::int32_t, Superseded, IdHash>::Cursor oldest_droppable_;
    std::size_t allowance_;
    Owner owner_ = nullptr;
    std::uint64_t link_ = 0;  // the owner's current connection
    std::uint64_t dropped_ = 0;  // dropped_pending()
    std::atomic<std::uint64_t> next_req_id_{1};
};

}  // namespace corvexa::kesta
