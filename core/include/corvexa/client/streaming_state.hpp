#pragma once
// The real-time side of the unified client: the one installed streaming session (a
// StreamingClient and the dispatcher thread that drains its ring), counts carried over
// from torn-down sessions, and the teardown that never joins a thread from itself.
//
// One owner: what a live session is (the installed session and its dispatcher, the face's
// registered callback, whether a start or a reconnect has its turn, the session's one stop,
// the generation a teardown steps and the dispatchers of the teardowns still in flight) is
// held under `session_mu` alone and changes only in
// the steps of client/live_session and `take_session`, each one critical section. No call
// waits under it: not for another thread (a reader of the slot a taking replaces is waited
// for by the teardown's run, after it; a dispatcher's thread is started before the install's
// step, which hands it its session, and one refused is joined after it), not for the
// server, not for Python. Starts and reconnects take turns through the `change` field (a
// wait on `turn_cv` in stop slices), not through a lock held while they connect. Under
// `session_mu` only the subscription set's lock, then `drainers_mu`, may be taken; every
// one of them is a util::Mutex, so a log event emitted under them reaches Python only once
// its thread has let go. `slot` is read without a lock; it is written only while
// `session_mu` is held.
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
#include "corvexa/util/library_mutex.hpp"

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
    // Set by a teardown that gave up waiting, or that the dispatcher itself asked for (its
    // handler stopping or replacing its session): no handler call starts after it.
    std::atomic<bool> halted{false};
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

// A dispatcher thread started for a session not yet installed (StreamingState::
// start_dispatcher): it runs none of its body until install_session_locked hands it its
// session. Dropped uninstalled (the install refused), it makes the thread end without a
// handler call and joins it, which is a wait: drop it with no lock held.
class StartedDispatcher {
public:
    struct Gate;
    StartedDispatcher(StartedDispatcher&&) noexcept = default;
    StartedDispatcher(const StartedDispatcher&) = delete;
    StartedDispatcher& operator=(const StartedDispatcher&) = delete;
    StartedDispatcher& operator=(StartedDispatcher&&) = delete;
    ~StartedDispatcher();

private:
    friend class StreamingState;
    StartedDispatcher() = default;
    std::thread handle_;
    std::shared_ptr<Gate> gate_;
    std::shared_ptr<DispatcherSignals> signals_;
};

// A dispatcher whose session a taking took out, while that taking's teardown runs: what a
// stop that comes meanwhile waits for (or halts), since the callback is still its session's.
struct DispatcherInFlight {
    std::shared_ptr<DispatcherSignals> signals;
    std::thread::id dispatcher;
};

// What an extraction took out of the state, for run_teardown.
struct Teardown {
    std::uint64_t generation = 0;  // the generation the taking stepped to
    // The thread that asked for the teardown (a face's caller, whose work may run on
    // another thread): when it is the dispatcher, the teardown does not wait for it.
    std::thread::id caller = std::this_thread::get_id();
    // The callback a stop took out with the session, let go of by the caller once no lock
    // is held (a Python callable needs its own lock to go).
    std::shared_ptr<void> callback;
    // Taken by a stop a user asked for (stop_streaming(), shutdown(), close()), marked so by
    // its caller: not a reconnect's, a reader's own close or a destructor's.
    bool users_stop = false;
    DispatcherSession session;
    std::shared_ptr<kesta::StreamingClient> client;
    // The slot value the taking replaced, which readers may still hold a copy of; the
    // teardown waits for them, with no lock held, before it lets go of the client.
    std::shared_ptr<const StreamingSlot> replaced;
    std::uint64_t panic_count_at_extract = 0;
    std::uint64_t dropped_count_at_extract = 0;
    // This teardown's dispatcher, listed in the state as in flight for as long as this is
    // held: run_teardown lets go of it once the dispatcher has ended or was left detached.
    std::shared_ptr<const DispatcherInFlight> in_flight;
    // A stop's: the dispatchers that other takings' teardowns (a reconnect's, a reader's
    // close, an earlier stop) were still draining when the stop took its step. The stop
    // ends them as it ends its own: it waits for them within its bound, and halts them at
    // it, or at once when the stop's caller is one of them.
    std::vector<DispatcherInFlight> draining;
};

// Told the thread of each dispatcher that a teardown gave up on at its deadline (halted,
// left running in a handler that has not returned), on the tearing-down thread with no
// lock held, so that nothing waits a second bound for that handler. Set once, before any
// session starts; none by default.
using GivenUpHook = void (*)(std::thread::id dispatcher) noexcept;
void set_given_up_hook(GivenUpHook hook) noexcept;

class StreamingState : public std::enable_shared_from_this<StreamingState> {
public:
    static std::shared_ptr<StreamingState> create() { return std::shared_ptr<StreamingState>(new StreamingState()); }

    // The slot as it is now (lock-free); keep the copy only for the length of one call,
    // since the teardown of the session it names waits until every copy is gone.
    std::shared_ptr<const StreamingSlot> load_slot() const noexcept { return slot_.load(); }
    // Under `session_mu`, with no session installed: installs a new slot value. The value it
    // replaces names no client, so nothing waits for its readers.
    void store_slot_locked(StreamingSlot value);

    // Takes the current session out under `session_mu` (none only when
    // `expected_generation` is given and is not the current generation). The generation
    // steps, the slot becomes Stopped (the value replaced goes with the teardown, whose
    // run waits for its readers) and the counts of the taken client are carried. A
    // stop (no generation given) is one step: it requests the session's stop, so that
    // every start and reconnect in flight ends, takes the registered callback out
    // (`Teardown::callback`), forgets the subscriptions and takes on the dispatchers of
    // the teardowns still in flight (`Teardown::draining`); a reconnect's own taking
    // (`keep_subscriptions`) keeps both, the set unowned, for the session that follows.
    std::optional<Teardown> take_session(std::optional<std::uint64_t> expected_generation,
                                         bool keep_subscriptions = false);
    // The same, with `session_mu` held by the caller.
    std::optional<Teardown> take_session_locked(std::optional<std::uint64_t> expected_generation,
                                                bool keep_subscriptions);
    // With no lock held (a thread's start waits for the thread): starts the dispatcher
    // thread for `client`, which waits to be installed. A failure to start gives the
    // system's error text.
    std::expected<StartedDispatcher, std::string> start_dispatcher(
        const std::shared_ptr<kesta::StreamingClient>& client, const DispatcherNames& names, DispatchBody body);
    // Under `session_mu`, with no session installed: records `dispatcher` and the Active
    // slot of `client`, then lets the thread begin. Waits for nothing.
    void install_session_locked(const std::shared_ptr<kesta::StreamingClient>& client, StartedDispatcher&& dispatcher,
                                bool tracks_drain, std::function<void()> on_stall);
    // Shuts the client down and waits for the dispatcher until `deadline`, except from the
    // dispatcher (the teardown's caller) or the client's io thread, where the dispatcher is
    // left to end by itself. At the deadline the dispatcher is halted and detached: false.
    // True otherwise. A stop then waits for the dispatchers it took on (`draining`) until
    // the same deadline, halting those still running at it (false), and halts at once the
    // one that is its caller. Then waits until no reader holds the replaced slot, and lets
    // go of the client. A user's stop ends by dropping from `drainers` every session whose
    // dispatcher has ended, so that `await_drain` agrees with what the stop returns. Takes
    // no lock while it waits. Every taking's teardown is run here.
    bool run_teardown(Teardown teardown,
                      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() +
                                                                       kTeardownBound);
    // The same on a new thread "corvexa-client-drop-detach" that nothing joins.
    static void quiesce_detached(const std::shared_ptr<StreamingState>& state);
    // The session's one stop, which every start and reconnect joins when it begins and
    // none replaces: every stop (stop_streaming(), close(), the exit) requests it, and only
    // then is it renewed, for the starts that begin after the stop. The same step marks
    // the turn of the start or reconnect it ends as Ended.
    std::stop_token join_session_stop_locked() const { return stop_.get_token(); }
    void stop_session() noexcept;
    void stop_session_locked() noexcept;
    // Until every torn-down handler session's client has joined its threads: true, or
    // false at the deadline. An empty list is true at once. A session whose dispatcher is
    // `caller` (a callback that stops or closes) is not waited for: it ends once the
    // callback returns. Nor is one whose dispatcher had ended when a user's stop returned:
    // its callback is entered no more, which is all a stopped face waits for, and its
    // client's threads end with whoever holds it (a reconnect the stop ended, a call).
    bool await_drain(Duration timeout, std::thread::id caller = std::this_thread::get_id());
    // Whether `thread` is the dispatcher of the installed session or of one torn down whose
    // threads have not ended yet.
    bool is_dispatcher(std::thread::id thread);

    // The registered callback, as the face keeps it (null: none).
    std::shared_ptr<void> registered_callback();
    // The same, when this state alone holds it (no session delivers to it and no call in
    // flight holds it): the collector's to count. Null otherwise.
    std::shared_ptr<void>* sole_callback_locked();

    // What a start or a reconnect in its turn is; None while neither has it. Ended: a stop
    // ended the one in its turn, which holds the turn until it returns, so that no other
    // start or reconnect runs beside it; no call is told about it any more, since it will
    // bring no session.
    enum class Change : std::uint8_t { None, Start, Reconnect, Ended };

    // The one lock of the session's state: everything below marked "guarded" is under it.
    util::Mutex session_mu;
    util::CondVar turn_cv;  // waited on (with session_mu) for `change` to be None
    DispatcherSession session;  // guarded
    Change change = Change::None;  // guarded
    // What the face's sessions deliver to; set by a start's first step, let go of by a
    // stop (and by a start or a reconnect that fails and keeps nothing). Guarded.
    std::shared_ptr<void> callback;
    // A reconnect's new session did not start and its subscriptions and callback are kept
    // for the next reconnect (cleared by a stop and by an install). Guarded.
    bool kept_for_reconnect = false;
    std::atomic<std::uint64_t> generation{0};  // written under session_mu
    std::atomic<std::uint64_t> carried_panic_count{0};
    std::atomic<std::uint64_t> carried_dropped_count{0};

    // What the user holds, for whichever session is installed; the installed session owns
    // it, and a failed reconnect leaves it unowned for the next one.
    const std::shared_ptr<kesta::SubscriptionSet> subscriptions = std::make_shared<kesta::SubscriptionSet>();

    // A torn-down handler session not yet ended: its client's joined flag, its dispatcher
    // and that dispatcher's signals (none for a session without them).
    struct Drainer {
        std::shared_ptr<std::atomic<bool>> joined;
        std::thread::id dispatcher;
        std::shared_ptr<const DispatcherSignals> signals;
    };
    util::Mutex drainers_mu;
    std::vector<Drainer> drainers;  // guarded by drainers_mu

private:
    StreamingState();
    std::stop_source stop_;  // guarded by session_mu
    // The dispatchers of the teardowns in flight (`Teardown::in_flight`), gone once each
    // teardown lets go of its own. Guarded by session_mu.
    std::vector<std::weak_ptr<const DispatcherInFlight>> in_flight_;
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
