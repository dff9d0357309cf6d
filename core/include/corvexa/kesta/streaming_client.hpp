#pragma once
// One logged-in real-time session. The builder validates the settings, connects, logs in
// and only then starts the two threads of the session: "kesta-io", the only user of the
// socket from then on, and "kesta-ping". Callers never touch the socket: requests travel
// as IoCommands through a bounded queue (kMaxQueuedRequests requests; a request that
// finds no room waits for it while the server reads), and events come back through the
// session's event ring.
//
// The client is shared (std::shared_ptr). Releasing the last reference stops the session
// and joins both threads, on a helper thread ("kesta-shutdown-detach") when the releasing
// thread is the ring's drainer or the io thread itself.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "corvexa/auth/credentials.hpp"
#include "corvexa/config/reconnect.hpp"
#include "corvexa/config/streaming.hpp"
#include "corvexa/error.hpp"
#include "corvexa/kesta/io_loop.hpp"
#include "corvexa/kesta/reconnect.hpp"
#include "corvexa/kesta/ring.hpp"
#include "corvexa/kesta/stream_error.hpp"
#include "corvexa/kesta/tracking.hpp"
#include "corvexa/util/library_mutex.hpp"
#include "corvexa/util/stop.hpp"

namespace corvexa::kesta {

// The most requests a session holds queued for its server, counted one per subscribe or
// unsubscribe frame however they are joined. A queued request costs about 100 bytes (its
// frame of at most 40 bytes in an allocation of its own, and its place in a command), so
// a full queue holds under 2 MiB, whatever the caller does while the server reads
// nothing; it is the 16,384 places the queue had, counted as requests. Past it a request
// waits for room (back-pressure), as the io thread writes what is queued.
inline constexpr std::size_t kMaxQueuedRequests = 16384;

// How long a request waits for room while the server takes nothing (no byte written, no
// command taken) before it is refused: half the streaming time-out (`read_timeout_ms`,
// 10 s by default, so 5 s), so the caller hears that the server stopped reading before the
// session gives that connection up at the full time-out and reconnects.
inline Duration queue_stall_bound(std::uint64_t read_timeout_ms) noexcept {
    return Duration::from_millis(read_timeout_ms / 2);
}

// One drain pass (a drain step of the ring): its outcome and the number of sequences it
// consumed.
using DrainPassResult = std::pair<DrainOutcome, std::uint64_t>;
// A drain pass to run, and whether it would find anything: an event published since the
// last pass, the stream's end, or another thread draining. That answer takes no lock, so
// a scope may ask it before it takes the one its handler needs (the interpreter's), and
// leave an idle ring without taking it; a pass made without it always finds something.
class DrainPass {
public:
    template <class Run>
        requires std::is_invocable_r_v<DrainPassResult, Run&>
    DrainPass(Run run) : run_(std::move(run)) {}  // NOLINT(google-explicit-constructor)
    DrainPass(std::function<DrainPassResult()> run, std::function<bool()> has_work)
        : run_(std::move(run)), has_work_(std::move(has_work)) {}

    DrainPassResult operator()() const { return run_(); }
    bool has_work() const { return !has_work_ || has_work_(); }

private:
    std::function<DrainPassResult()> run_;
    std::function<bool()> has_work_;
};
// Called once per pass with the pass to run; runs it once and returns its result, or
// returns an outcome of its own without running it.
using DrainScope = std::function<DrainPassResult(const DrainPass&)>;
// Receives every event by reference from its ring slot (markers are passed over), on the
// draining thread.
using RingHandler = std::function<void(const RingEvent&)>;

class StreamingClient;

// The text of a start its stop ended.
inline constexpr std::string_view kStartStopped = "streaming start stopped before the session was up";
// The text of a restore of subscriptions its stop ended.
inline constexpr std::string_view kRestoreStopped = "subscription restore stopped before every subscription was sent";
// The texts of a request, a subscribe_many and an unsubscribe_many that their caller's stop
// ended while they waited for room.
inline constexpr std::string_view kRequestStopped = "subscription request stopped before it was queued";
inline constexpr std::string_view kSubscribeStopped = "subscribe_many stopped before every subscription was queued";
inline constexpr std::string_view kUnsubscribeStopped =
    "unsubscribe_many stopped before every unsubscription was queued";

// The refusal of a request that waited for room while the server took nothing for
// `stall_bound`: the queue's "command queue full", saying why.
Error queue_stalled(Duration stall_bound);

class StreamingClientBuilder {
public:
    // with_hosts over the configuration's host list.
    static StreamingClientBuilder from_config(const auth::Credentials& credentials,
                                              const config::StreamingConfig& streaming,
                                              const config::ReconnectConfig& reconnect);
    // Copies the settings; checks nothing yet.
    static StreamingClientBuilder with_hosts(const auth::Credentials& credentials, const config::HostList& hosts,
                                             const config::StreamingConfig& streaming,
                                             const config::ReconnectConfig& reconnect);

    // Range checks (the first failure is reported), connect, login, then the threads.
    // Nothing is left running when it fails. `stop` ends the connect, the handshake and the
    // login within util::kStopSlice, as it ends a reconnect's; a start it ended fails
    // with kStartStopped.
    std::expected<std::shared_ptr<StreamingClient>, StreamError> build(util::Stop stop) &&;

    std::optional<std::size_t> consumer_cpu;
    Duration park_interval = Duration::from_micros(1000);
    config::WaitMode wait_mode = config::WaitMode::Spin;
    config::ReconnectConfig reconnect;
    const auth::Credentials* credentials = nullptr;
    const config::HostList* hosts = nullptr;
    std::size_t ring_size = 131072;
    std::uint64_t connect_timeout_ms = 2000;
    std::uint64_t read_timeout_ms = 10000;
    std::uint64_t ping_interval_ms = 100;
    std::uint64_t io_read_slice_ms = 25;
    std::uint64_t keepalive_idle_secs = 5;
    std::uint64_t keepalive_interval_secs = 2;
    std::uint32_t keepalive_retries = 2;
    std::string pin_sha256;                  // the server key's pin (hex SHA-256)
    // The set the client subscribes into, shared with the caller, who makes the client its
    // owner (SubscriptionSet::adopt) once it is installed; none: a set of its own.
    std::shared_ptr<SubscriptionSet> subscriptions;
    std::vector<std::string> allowed_hosts;  // names a server may present

private:
    Result<std::shared_ptr<StreamingClient>> build_checked(const util::Stop& stop);
};

class StreamingClient {
public:
    ~StreamingClient();
    StreamingClient(const StreamingClient&) = delete;
    StreamingClient& operator=(const StreamingClient&) = delete;

    // ---- requests (any thread) ----
    // Queues the request. A queue without room for it makes the call wait for room
    // (back-pressure) as the io thread writes what the server reads, looked at every
    // util::kStopSlice and whenever requests leave. The wait ends without queuing anything
    // at `stop` (kRequestStopped), at the session's shutdown ("client is shut down"), when
    // the io thread has ended ("I/O thread has exited") or when the server has taken
    // nothing for queue_stall_bound() (queue_stalled). While the io thread reconnects it
    // empties the queue, so a call waiting then is taken, and the replay sends it. A
    // refused request changes nothing in the set.
    Result<void> subscribe(const protocol::Subscription& s, const util::Stop& stop);
    Result<void> unsubscribe(const protocol::Subscription& s, const util::Stop& stop);
    // The same without waiting: false (and nothing changed) when the queue has no room.
    Result<bool> try_send(const protocol::Subscription& s, bool unsubscribe);
    // Subscribes (unsubscribes) each in order: those before the first refusal are sent (and
    // the refusal returned), the rest are not. They are queued in commands of at most
    // IoCommandQueue::kJoinLimit, each waiting for room as a single request does, so a list
    // of any length is taken whole by a server that reads. A wait that ends keeps what was
    // queued before it; its caller's stop fails it with kSubscribeStopped
    // (kUnsubscribeStopped).
    Result<void> subscribe_many(std::span<const protocol::Subscription> subs, const util::Stop& stop);
    Result<void> unsubscribe_many(std::span<const protocol::Subscription> subs, const util::Stop& stop);
    // One step of a restore of this client's set on its connection: the room for the
    // entry waited for first, as a request's is, ended by `stop` (a Stopped step); an
    // entry the queue refuses (a stalled server, an io thread that ended) fails and leaves
    // the set.
    SubscriptionSet::Step restore_next(SubscriptionSet::Cursor& cursor, PendingTarget* failed, const util::Stop& stop);
    // Marked by the teardown of a reconnect that replaces this session (under the session
    // state's lock, before the set is handed on), with the session's stop that reconnect
    // joined: the refusals of its calls from then on are the reconnect's, which the faces
    // tell their callers to wait for, until a stop ends that reconnect. From the stop on
    // they are the stop's, as a stop that ended no reconnect tells them.
    void mark_replaced(std::stop_token until) noexcept {
        replaced_until_ = std::move(until);
        replaced_.store(true, std::memory_order_release);
    }
    bool replaced() const noexcept {
        return replaced_.load(std::memory_order_acquire) && !replaced_until_.stop_requested();
    }
    // The set of what the user holds; a builder given one shares it.
    const std::shared_ptr<SubscriptionSet>& subscriptions() const noexcept { return subscriptions_; }
    // The identity of this client as an owner of its set.
    SubscriptionSet::Owner owner() const noexcept { return shared_.get(); }

    // Queues without waiting: a full queue or a gone io thread is a Disconnected error.
    // A request past kMaxQueuedRequests is refused "command queue full"; a ping or the
    // stop never is by requests.
    Result<void> send_cmd(IoCommand command);
    // "client is shut down" or "not authenticated" while requests cannot be sent; once
    // reconnecting has stopped for good (and no shutdown() came), reconnects_exhausted.
    Result<void> check_connected() const;
    // Idempotent: queues Shutdown, empties both lists, clears authenticated. Joins nothing.
    void shutdown();

    // ---- draining (one thread at a time) ----
    // Drain passes until the stream ends: Ended, or Terminal when the io thread failed.
    DrainOutcome for_each_scoped(const RingHandler& handler, const DrainScope& scope);
    // One drain step straight on the ring (Busy when another thread is draining).
    DrainPassResult drain_step(const RingHandler& handler);
    DrainOutcome terminal_poll_outcome() const noexcept { return drain_->terminal_poll_outcome(); }

    // ---- accessors ----
    bool is_authenticated() const noexcept { return shared_->authenticated.load(); }
    bool is_shut_down() const noexcept { return shared_->shutdown.load(); }
    // Set by shutdown(); lives as long as this client.
    const std::atomic<bool>& shutdown_flag() const noexcept { return shared_->shutdown; }
    bool is_exhausted() const noexcept { return shared_->exhausted.load(); }
    // The refusal of a request once is_exhausted(): the reason and the attempts of the end.
    Error exhausted_refusal(ExhaustedAdvice advice = ExhaustedAdvice::Reconnect) const;
    bool on_io_thread() const noexcept;
    std::uint64_t panic_count() const noexcept { return panics_->load(); }
    void add_panic() noexcept { panics_->fetch_add(1); }
    std::uint64_t dropped_count() const noexcept { return shared_->dropped.load(); }
    std::uint64_t ring_occupancy() const noexcept { return kesta::ring_occupancy(*cursors_); }
    std::size_t ring_size() const noexcept { return ring_size_; }
    const std::string& server_address() const noexcept { return server_address_; }
    std::string last_connected_addr() const { return last_addr_->get(); }
    std::vector<std::pair<protocol::SubscriptionKind, protocol::Contract>> active_subscriptions() const;
    std::vector<std::pair<protocol::SubscriptionKind, kvbe::SecType>> active_full_subscriptions() const;
    std::int64_t last_event_received_at_unix_nanos() const noexcept { return shared_->last_event_ns.load(); }
    std::optional<std::uint64_t> millis_since_last_event() const noexcept;
    // Set once both threads have been joined after the client was released.
    const std::shared_ptr<std::atomic<bool>>& joined_flag() const noexcept { return joined_; }
    std::uint64_t replay_pace_ms() const noexcept { return replay_pace_ms_; }
    std::uint32_t replay_burst_size() const noexcept { return replay_burst_size_; }

private:
    friend class StreamingClientBuilder;
    StreamingClient() = default;

    // A request checked and built, not yet sent.
    struct Prepared {
        PendingTarget target;
        std::int32_t req_id = 0;
        io_command::WriteFrame frame;
    };
    Result<Prepared> prepare(const protocol::Subscription& s, bool unsubscribe);
    // A checked target under a new request id, with the frame that asks for it.
    Result<Prepared> build_request(PendingTarget target, bool unsubscribe);
    // Prepares and sends one request, waiting for room when `wait` is given.
    Result<bool> send_one(const protocol::Subscription& s, bool unsubscribe, const util::Stop* wait);
    // Sends a prepared request into the set, waiting for room when `wait` is given: false
    // when it is not and the queue is full.
    Result<bool> send_prepared(Prepared p, bool unsubscribe, const util::Stop* wait);
    Result<void> send_many(std::span<const protocol::Subscription> subs, bool unsubscribe, const util::Stop& stop);
    // send_cmd, telling a full queue (`full` set) from other refusals, and counting the
    // requests from `room` when one is given.
    Result<void> queue_command(IoCommand command, bool* full, IoCommandQueue::Room* room);
    // Room for `n` requests, held for the caller; the error of a stop (`stopped_text`), a
    // shutdown, a queue that closed or a stalled server.
    Result<IoCommandQueue::Room> reserve(std::size_t n, const util::Stop& stop, std::string_view stopped_text);
    void log_sent(const Prepared& p, bool unsubscribe) const;
    // The refusal `why` of a session that cannot send; a session that stopped reconnecting
    // for good says that instead, unless shutdown() was called.
    Error refused(SessionRefusal why) const;

    std::string server_address_;
    std::shared_ptr<IoShared> shared_;
    std::shared_ptr<SubscriptionSet> subscriptions_;
    std::shared_ptr<AddressCell> last_addr_;
    std::shared_ptr<RingCursors> cursors_;
    std::shared_ptr<std::atomic<std::uint64_t>> panics_;
    std::shared_ptr<std::atomic<bool>> joined_;
    mutable util::Mutex sender_mu_;
    std::optional<IoCommandQueue::Sender> sender_;
    std::thread io_thread_;
    std::thread ping_thread_;
    std::thread::id io_thread_id_;
    std::unique_ptr<RingDrain<RingEvent>> drain_;
    config::WaitMode wait_mode_ = config::WaitMode::Spin;
    Duration park_interval_;
    std::uint64_t replay_pace_ms_ = 5;
    std::size_t ring_size_ = 0;
    std::uint32_t replay_burst_size_ = 50;
    std::atomic<bool> stopped_{false};  // shutdown() was called
    std::atomic<bool> replaced_{false};
    std::stop_token replaced_until_;  // written once, before `replaced_` is set
};

// One step of a restore: what SubscriptionSet::send_next did, the target of a failure
// written to the pointer.
using RestoreStep = std::function<SubscriptionSet::Step(PendingTarget* failed)>;

// The shared restore algorithm over `next`, which walks the live set: every entry not yet
// sent on the connection once, in order, paced as the io thread's replay is, by a
// BurstPacer of `pace_ms` and `burst` (an entry sent or failed counts, one left does not).
// Each entry waits for room in the queue as a request does, so a restore of any size is
// sent whole by a server that reads. Returns the entries that failed (they have left the
// set); a full-stream failure is listed with a contract of empty root and that security
// type. `stop` is looked at before each entry, through its wait for room and through each
// pause in util::kStopSlice slices; once requested, or once the session no longer owns
// the set, nothing more is sent and the restore fails with kRestoreStopped. What a stop
// kept it from sending stays in the set, which the next restore walks.
Result<std::vector<std::pair<protocol::SubscriptionKind, protocol::Contract>>> restore_subscriptions(
    const RestoreStep& next, std::uint64_t pace_ms, std::uint32_t burst, const util::Stop& stop);

// The partial-reconnect error carrying the failed entries.
Error partial_reconnect_error(const std::vector<std::pair<protocol::SubscriptionKind, protocol::Contract>>& failed);

}  // namespace corvexa::kesta
