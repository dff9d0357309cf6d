#pragma once
// The real-time side of the unified client: the one installed streaming session (a
// StreamingClient and the dispatcher thread that drains its ring), counts carried over
// from torn-down sessions, and the teardown that never joins a thread from itself.
//
// Lock order: `change_mu` (held by a start or a reconnect for its whole length) first, then
// `session_mu`; under it the subscription set's lock, then `drainers`. No lock but
// `change_mu` is held while a thread is joined, while `on_stall` runs or while a streaming
// client shuts down. `slot` is read without a lock; it is written only while `session` is
// held.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "corvexa/kesta/streaming_client.hpp"

namespace corvexa::client {

using ContractList = std::vector<std::pair<kesta::protocol::SubscriptionKind, kesta::protocol::Contract>>;
using FullList = std::vector<std::pair<kesta::protocol::SubscriptionKind, kvbe::SecType>>;

// What `slot` holds. NotStarted and Stopped behave alike everywhere.
struct StreamingSlot {
    enum class State : std::uint8_t { NotStarted, Active, Stopped };
    State state = State::NotStarted;
    std::shared_ptr<kesta::StreamingClient> client;  // set only when Active

    // The client when Active, else null.
    const std::shared_ptr<kesta::StreamingClient>* active() const noexcept {
        return state == State::Active ? &client : nullptr;
    }
};

// What a teardown and the dispatcher thread it waits for share.
struct DispatcherSignals {
    std::atomic<bool> finished{false};  // set by the dispatcher as its last act
    std::atomic<bool> halted{false};    // set by a teardown that gave up waiting: no handler call starts after it
};

// The record of the dispatcher of the current session.
struct DispatcherSession {
    struct Idle {};
    struct Running {
        Running() = default;
        Running(Running&&) noexcept = default;
        // A record dropped or overwritten while its thread runs leaves the thread detached.
        Running& operator=(Running&& o) noexcept {
            if (this != &o) {
                if (handle.joinable()) handle.detach();
                tracks_drain = o.tracks_drain;
                on_stall = std::move(o.on_stall);
                handle = std::move(o.handle);
                signals = std::move(o.signals);
            }
            return *this;
        }
        ~Running() {
            if (handle.joinable()) handle.detach();
        }

        // A handler session's: a teardown registers the client's joined flag in `drainers`
        // (a batch reader's session is the one that does not).
        bool tracks_drain = true;
        std::function<void()> on_stall;  // run once when the dispatcher outlives the shutdown by 250 ms
        std::thread handle;
        std::shared_ptr<DispatcherSignals> signals;
    };
    struct Failed {
        std::string reason;
    };
    std::variant<Idle, Running, Failed> v;
};

class StreamingState;

// How long a teardown waits for the dispatcher before it leaves it detached.
inline constexpr std::chrono::milliseconds kTeardownBound{5000};

// What a dispatcher thread runs once its start is recorded (`halted` set means no handler
// call may start any more), and what it does when that escapes with an exception (given
// the reason) before the failure is recorded.
struct DispatchBody {
    std::function<void(const std::shared_ptr<kesta::StreamingClient>&, StreamingState&, const std::atomic<bool>& halted)>
        run;
    std::function<void(const std::string&)> on_escape;
};

// The names a dispatcher goes by: its thread, and the target and text of the error logged
// when its loop itself fails.
struct DispatcherNames {
    std::string_view thread;
    std::string_view log_target;
    std::string_view escape_message;
};

// Handler mode: drain into `handler` through `scope` until the stream ends, a terminal end
// recorded as the session's failure.
DispatchBody handler_dispatch(kesta::RingHandler handler, kesta::DrainScope scope);

// What an extraction took out of the state, for run_teardown.
struct Teardown {
    std::uint64_t generation = 0;  // the generation the taking stepped to
    DispatcherSession session;
    std::shared_ptr<kesta::StreamingClient> client;
    std::uint64_t panic_count_at_extract = 0;
    std::uint64_t dropped_count_at_extract = 0;
};

class StreamingState : public std::enable_shared_from_this<StreamingState> {
public:
    static std::shared_ptr<StreamingState> create() { return std::shared_ptr<StreamingState>(new StreamingState()); }

    // The slot as it is now (lock-free); keep the copy only briefly, since writers wait
    // until every copy of the value they replace is gone, and never take `session_mu`
    // while holding it: the writers wait with that lock held.
    std::shared_ptr<const StreamingSlot> load_slot() const noexcept { return slot_.load(); }
    // Under `session`: installs a new slot value and waits until no reader holds the old.
    void store_slot_locked(StreamingSlot value);

    // Takes the current session out under `session_mu` (none only when
    // `expected_generation` is given and is not the current generation). The generation
    // steps, the slot becomes Stopped and the counts of the taken client are carried. A
    // stop (no generation given) first requests the session's stop, so that every start
    // and reconnect in flight ends, and forgets the subscriptions; a reconnect's own
    // taking (`keep_subscriptions`) keeps them, unowned, for the session that follows.
    std::optional<Teardown> take_session(std::optional<std::uint64_t> expected_generation,
                                         bool keep_subscriptions = false);
    // Under `session_mu`, with no session installed: spawns the dispatcher thread for
    // `client`, records it and the Active slot, then lets the thread begin. A spawn
    // failure records nothing and gives the system's error text; the caller still holds
    // (and releases) the client.
    std::expected<void, std::string> install_session_locked(const std::shared_ptr<kesta::StreamingClient>& client,
                                                            const DispatcherNames& names, DispatchBody body,
                                                            bool tracks_drain, std::function<void()> on_stall);
    // Shuts the client down and waits for the dispatcher until `deadline`, except from the
    // dispatcher or the client's io thread, where the dispatcher is left to end by itself.
    // At the deadline the dispatcher is halted and detached: false. True otherwise.
    bool run_teardown(Teardown teardown,
                      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() +
                                                                       kTeardownBound);
    // The same on a new thread "corvexa-client-drop-detach" that nothing joins.
    static void quiesce_detached(const std::shared_ptr<StreamingState>& state);
    // The session's one stop, which every start and reconnect joins when it begins and
    // none replaces: every stop (stop_streaming(), close(), the exit) requests it, and only
    // then is it renewed, for the starts that begin after the stop.
    std::stop_token join_session_stop();
    void stop_session() noexcept;
    // Until every torn-down handler session's client has joined its threads: true, or
    // false at the deadline. An empty list is true at once.
    bool await_drain(Duration timeout);

    std::mutex session_mu;
    DispatcherSession session;  // guarded by session_mu
    std::atomic<std::uint64_t> generation{0};
    std::atomic<std::uint64_t> carried_panic_count{0};
    std::atomic<std::uint64_t> carried_dropped_count{0};

    // What the user holds, for whichever session is installed; the installed session owns
    // it, and a failed reconnect leaves it unowned for the next one.
    const std::shared_ptr<kesta::SubscriptionSet> subscriptions = std::make_shared<kesta::SubscriptionSet>();
    // One start or reconnect at a time, each for its whole length.
    std::timed_mutex change_mu;

    std::mutex drainers_mu;
    std::vector<std::shared_ptr<std::atomic<bool>>> drainers;  // guarded by drainers_mu

private:
    StreamingState();
    std::mutex stop_mu_;
    std::stop_source stop_;  // guarded by stop_mu_
    std::atomic<std::shared_ptr<const StreamingSlot>> slot_;
};

// "Free", "Value", "Standard", "Pro", else "Unknown".
std::string_view tier_label(std::int32_t tier) noexcept;
// The text of a caught failure: the message of a thrown text or exception, else
// "dispatcher panicked with non-string payload".
std::string panic_reason(const std::exception_ptr& payload);
// The reason a session fails with when its io thread ends without saying why.
inline constexpr std::string_view kIoThreadFailed = "kesta io thread terminated abnormally";
// Marks the session Failed when the calling thread is its running dispatcher.
void record_dispatcher_failed_if_current(StreamingState& state, std::string reason);

}  // namespace corvexa::client
