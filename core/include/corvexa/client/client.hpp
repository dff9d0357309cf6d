#pragma once
// The unified core client: the historical client, the credentials, the configuration and
// the account tiers, plus one streaming session at a time, connected on demand and
// drained into the caller's handler by the thread "corvexa-kesta-dispatcher".
#include <array>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "corvexa/client/batch_reader.hpp"
#include "corvexa/client/live_session.hpp"
#include "corvexa/client/streaming_state.hpp"
#include "corvexa/config/direct_config.hpp"
#include "corvexa/flatfiles/blob.hpp"
#include "corvexa/flatfiles/types.hpp"
#include "corvexa/flatfiles/writer.hpp"
#include "corvexa/orva/client.hpp"
#include "corvexa/util/runtime.hpp"

namespace corvexa::client {

class Client {
public:
    // Connects the historical client (login included) and records the account's tiers;
    // no streaming connection is opened.
    static util::Task<std::shared_ptr<Client>> connect(util::Executor executor, auth::Credentials credentials,
                                                       config::DirectConfig config, orva::ConnectOptions options = {});

    // `historical` is the connected historical client (null where only the streaming side
    // is used); nothing streams until a start.
    Client(std::shared_ptr<orva::MarketDataClient> historical, auth::Credentials credentials,
           config::DirectConfig config, orva::TierCodes tiers);
    // Tears streaming down on "corvexa-client-drop-detach"; never joins a thread itself.
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Connects a streaming session and starts its dispatcher, which calls `scope` once per
    // drain pass and `handler` for every event; `callback` is what the handler delivers to,
    // registered in the start's first step (client::begin_session_start) and let go of by
    // a stop. "streaming already started" while one is installed (even a failed one) or a
    // callback is registered. The connect and login end at `stop`, and at a
    // stop_streaming() or close() meanwhile (kesta::kStartStopped).
    Result<void> start_streaming_scoped(kesta::RingHandler handler, kesta::DrainScope scope, util::Stop stop,
                                        std::shared_ptr<void> callback = nullptr);
    // The same in its two steps: the first (quick, under the state's lock alone) registers
    // `callback` and joins the session's stop, taking out a session that gave up, the
    // second tears that session down, connects and installs (`on_left_detached` as
    // start_session's).
    std::expected<StartBegun, StartRefused> begin_streaming(std::shared_ptr<void> callback);
    Result<void> start_streaming_begun(kesta::RingHandler handler, kesta::DrainScope scope, util::Stop stop,
                                       const StartBegun& begun, const std::function<void()>& on_left_detached = {});
    // Starts a session in batch mode: its dispatcher feeds every event into a sink of
    // `shared`, and the session's stall hook closes `shared`. Returns the session's
    // client and the streaming generation read at the start.
    Result<std::pair<std::shared_ptr<kesta::StreamingClient>, std::uint64_t>> start_streaming_batches(
        std::shared_ptr<client::batch_reader::Shared> shared, std::size_t batch_size, Duration linger,
        client::batch_reader::Backpressure backpressure, util::Stop stop);
    // client::reconnect_session on this client's session, for the registered callback of
    // `target`: a failed start keeps the subscriptions and the callback for the next
    // reconnect (and batches() refuses while they are kept). A stop_streaming() or close()
    // from the reconnect's first step on, its teardown of the old session included, ends
    // it as it ends a start. `on_left_detached` runs when the old session's dispatcher was
    // still running at the teardown's bound and was left detached.
    Result<void> reconnect_streaming_scoped(kesta::RingHandler handler, kesta::DrainScope scope, util::Stop stop,
                                            const ReconnectFor& target = {},
                                            const std::function<void()>& on_left_detached = {});
    // Both take the session out and tear it down; the historical side is untouched. False
    // when the dispatcher was still running at `deadline` and was left detached. After a
    // close every start fails with `closed()`, so no session outlives it, not even one
    // whose start was under way.
    bool stop_streaming(std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() +
                                                                         kTeardownBound);
    bool close(std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + kTeardownBound);

    // The installed session's requests (kesta::StreamingClient): one that finds no room in
    // the session's queue waits for it until `stop`, the session's stop or a stalled
    // server. Without a session: not_started(), or kReconnecting while a reconnect has its
    // turn; a refusal by a session a reconnect replaced meanwhile is kReconnecting too
    // (session_refusal).
    Result<void> subscribe(const kesta::protocol::Subscription& s, util::Stop stop);
    Result<void> unsubscribe(const kesta::protocol::Subscription& s, util::Stop stop);
    // The same without waiting: false when the queue has no room (nothing changed).
    Result<bool> try_send(const kesta::protocol::Subscription& s, bool unsubscribe);
    // Each in order (kesta::StreamingClient::subscribe_many, unsubscribe_many: a list
    // larger than the room in the session's queue waits for it as a single request does);
    // an empty list succeeds without a session.
    Result<void> subscribe_many(std::span<const kesta::protocol::Subscription> subs, util::Stop stop);
    Result<void> unsubscribe_many(std::span<const kesta::protocol::Subscription> subs, util::Stop stop);

    // One whole-day flat file with this client's credentials and flat-file settings, the
    // server checked against the streaming pin and host names. The work runs on the
    // blocking pool of `runtime`, which the request keeps alive; cancelling the awaiting
    // coroutine stops it and removes its scratch files before the cancellation returns.
    // The first writes `path` (the format's extension added when it has none) and returns
    // the path written; the second returns the rows.
    util::Task<std::string> flatfile_to_path(std::shared_ptr<util::Runtime> runtime, flatfiles::SecType sec_type,
                                             flatfiles::ReqType req_type, std::string date, std::string path,
                                             flatfiles::FlatFileFormat format) const;
    util::Task<std::vector<flatfiles::FlatFileRow>> flatfile_request_decoded(std::shared_ptr<util::Runtime> runtime,
                                                                             flatfiles::SecType sec_type,
                                                                             flatfiles::ReqType req_type,
                                                                             std::string date) const;

    // Tier labels in the order stock, options, indices, interest rate.
    std::array<std::string, 4> subscription_info() const;

    const std::shared_ptr<StreamingState>& streaming_state() const noexcept { return state_; }
    const std::shared_ptr<orva::MarketDataClient>& historical() const noexcept { return historical_; }
    const config::DirectConfig& config() const noexcept { return config_; }
    // Takes the reconnect policy out of the configuration, leaving the automatic one, so
    // that the caller releases it where it must (a callable of the binding's, under the
    // interpreter lock). Only while no other thread can reach this client: its sole owner
    // calls it, and no session holds a copy of the policy.
    config::ReconnectPolicy take_reconnect_policy() noexcept { return std::exchange(config_.reconnect.policy, {}); }

    static Error already_streaming();
    static Error not_started();
    static Error closed();

private:
    SessionInputs session_inputs() const;
    // The refusal of a start once the client is closed.
    Admission admission() const;
    static SessionKind handler_kind(kesta::RingHandler handler, kesta::DrainScope scope);
    // `call(session)` on the installed session, its refusal told as session_refusal does.
    template <class T, class F>
    Result<T> on_session(F&& call);
    std::shared_ptr<kesta::StreamingClient> installed() const;

    std::shared_ptr<orva::MarketDataClient> historical_;
    auth::Credentials credentials_;
    config::DirectConfig config_;
    orva::TierCodes tiers_;
    std::shared_ptr<StreamingState> state_;
    bool closed_ = false;  // guarded by state_->session_mu
};

// A view of one client for the binding layer; holds nothing but the reference.
class StreamSurface {
public:
    explicit StreamSurface(Client& client) : client_(client) {}

    void stop_streaming() { client_.stop_streaming(); }

    bool is_streaming() const;
    bool is_authenticated() const;
    std::uint64_t panic_count() const;
    std::uint64_t dropped_event_count() const;
    void record_panic() const;
    std::size_t ring_capacity() const;
    std::size_t ring_occupancy() const;
    std::optional<std::string> last_connected_addr() const;
    Result<ContractList> active_subscriptions() const;
    Result<FullList> active_full_subscriptions() const;
    std::int64_t last_event_received_at_unix_nanos() const;
    std::optional<std::uint64_t> millis_since_last_event() const;
    bool current_thread_is_dispatcher() const;
    bool await_drain(Duration timeout) const { return client_.streaming_state()->await_drain(timeout); }

private:
    Client& client_;
};

}  // namespace corvexa::client
