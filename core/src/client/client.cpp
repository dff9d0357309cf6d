#include "corvexa/client/client.hpp"

#include "corvexa/observability/log.hpp"

namespace corvexa::client {

namespace {

using kesta::DrainOutcome;
using kesta::StreamingClient;

constexpr DispatcherNames kDispatcher{"corvexa-kesta-dispatcher", "corvexa::client",
                                      "corvexa-kesta-dispatcher panicked in event iteration machinery; failed state "
                                      "recorded by the dispatcher body"};


}  // namespace

Client::Client(std::shared_ptr<orva::MarketDataClient> historical, auth::Credentials credentials,
               config::DirectConfig config, orva::TierCodes tiers)
    : historical_(std::move(historical)), credentials_(std::move(credentials)), config_(std::move(config)),
      tiers_(tiers), state_(StreamingState::create()) {}

util::Task<std::shared_ptr<Client>> Client::connect(util::Executor executor, auth::Credentials credentials,
                                                    config::DirectConfig config, orva::ConnectOptions options) {
    auto connecting = orva::MarketDataClient::connect(std::move(executor), credentials, config, std::move(options));
    Result<orva::MarketDataClient> historical = co_await std::move(connecting);
    if (!historical) co_return std::unexpected(std::move(historical.error()));
    const orva::TierCodes tiers = historical->tier_codes();
    co_return std::make_shared<Client>(std::make_shared<orva::MarketDataClient>(std::move(*historical)),
                                       std::move(credentials), std::move(config), tiers);
}

Client::~Client() { StreamingState::quiesce_detached(state_); }

Error Client::already_streaming() { return session_already_started(); }

Error Client::not_started() { return session_not_started(); }

Error Client::closed() {
    return Error::stream(StreamErrorKind::ConnectionRefused,
                         "client is closed; construct a new client to make further calls");
}

SessionInputs Client::session_inputs() const { return {credentials_, config_.streaming, config_.reconnect}; }

Admission Client::admission() const {
    return [this]() -> Result<void> {
        if (closed_) return std::unexpected(closed());
        return {};
    };
}

Result<void> Client::start_streaming_scoped(kesta::RingHandler handler, kesta::DrainScope scope, util::Stop stop,
                                            std::shared_ptr<void> callback) {
    auto begun = begin_streaming(std::move(callback));
    if (!begun) return std::unexpected(std::move(begun.error().error));
    return start_streaming_begun(std::move(handler), std::move(scope), std::move(stop), *begun);
}

std::expected<StartBegun, StartRefused> Client::begin_streaming(std::shared_ptr<void> callback) {
    return begin_session_start(*state_, std::move(callback), admission());
}

Result<void> Client::start_streaming_begun(kesta::RingHandler handler, kesta::DrainScope scope, util::Stop stop,
                                           const StartBegun& begun, const std::function<void()>& on_left_detached) {
    auto started = start_session(*state_, session_inputs(), handler_kind(std::move(handler), std::move(scope)), stop,
                                 begun, admission(), on_left_detached);
    if (!started) return std::unexpected(std::move(started.error()));
    return {};
}

SessionKind Client::handler_kind(kesta::RingHandler handler, kesta::DrainScope scope) {
    return SessionKind{kDispatcher,
                       [body = handler_dispatch(std::move(handler), std::move(scope))](
                           const std::shared_ptr<StreamingClient>&) mutable { return std::move(body); },
                       false, nullptr};
}

Result<std::pair<std::shared_ptr<StreamingClient>, std::uint64_t>> Client::start_streaming_batches(
    std::shared_ptr<client::batch_reader::Shared> shared, std::size_t batch_size, Duration linger,
    client::batch_reader::Backpressure backpressure, util::Stop stop) {
    using kesta::StreamError;
    auto begun = begin_session_start(*state_, nullptr, admission());
    if (!begun) {
        if (begun.error().why == StartRefused::Why::Kept)
            return std::unexpected(Error::stream(StreamErrorKind::ConnectionRefused, kReaderWhileKept));
        return std::unexpected(std::move(begun.error().error));
    }

    auto sink = std::make_shared<client::batch_reader::BatchSink>(shared, batch_size, linger, backpressure);
    DispatchBody body;
    body.run = [sink](const std::shared_ptr<StreamingClient>& client, StreamingState& state, const std::atomic<bool>&) {
        const kesta::RingHandler handler = [sink](const kesta::RingEvent& e) { sink->on_ring_event(e); };
        const kesta::DrainScope scope = [sink](const kesta::DrainPass& pass) { return sink->scope_drain(pass); };
        const DrainOutcome outcome = client->for_each_scoped(handler, scope);
        if (outcome == DrainOutcome::Terminal) {
            sink->fail(StreamError{StreamError::Kind::DispatcherFailed, std::string(kIoThreadFailed)});
            record_dispatcher_failed_if_current(state, std::string(kIoThreadFailed));
        } else if (client->is_exhausted()) {
            sink->fail(StreamError{StreamError::Kind::Disconnected, "kesta session ended and will not reconnect"});
        } else {
            sink->finish();
        }
    };
    body.on_escape = [sink](const std::string& reason) {
        sink->fail(StreamError{StreamError::Kind::DispatcherFailed, reason});
    };
    // Run once by a teardown whose dispatcher has not ended 250 ms after the shutdown.
    SessionKind kind{kDispatcher,
                     [body = std::move(body)](const std::shared_ptr<StreamingClient>&) mutable { return std::move(body); },
                     true, [shared = std::move(shared)] { shared->close_and_wake(); }};
    auto started = start_session(*state_, session_inputs(), std::move(kind), stop, *begun, admission());
    if (!started) return std::unexpected(std::move(started.error()));
    return std::pair{std::move(*started), begun->generation};
}

bool Client::stop_streaming(std::chrono::steady_clock::time_point deadline) {
    auto taken = state_->take_session(std::nullopt);
    if (!taken) return true;
    taken->users_stop = true;
    return state_->run_teardown(std::move(*taken), deadline);
}

bool Client::close(std::chrono::steady_clock::time_point deadline) {
    {
        // With the stop in the same step: a start in progress refuses its install.
        std::lock_guard session_lock(state_->session_mu);
        closed_ = true;
        state_->stop_session_locked();
    }
    return stop_streaming(deadline);
}

std::shared_ptr<StreamingClient> Client::installed() const {
    const auto slot = state_->load_slot();
    const auto* client = slot->active();
    return client ? *client : nullptr;
}

template <class T, class F>
Result<T> Client::on_session(F&& call) {
    auto client = installed();
    if (!client) return std::unexpected(session_missing(*state_, not_started()));
    return call_on_session(std::move(client), [&](StreamingClient& c) {
        auto r = call(c);
        // A reader's session is told what a reader does: no reconnect() replaces it.
        if (!r) {
            const auto* s = r.error().template get_if<Error::Stream>();
            if (s != nullptr && s->refusal == SessionRefusal::Exhausted && reader_installed(*state_))
                r = std::unexpected(c.exhausted_refusal(kesta::ExhaustedAdvice::Reader));
        }
        return r;
    });
}

Result<void> Client::subscribe(const kesta::protocol::Subscription& s, util::Stop stop) {
    return on_session<void>([&](StreamingClient& c) { return c.subscribe(s, stop); });
}

Result<void> Client::unsubscribe(const kesta::protocol::Subscription& s, util::Stop stop) {
    return on_session<void>([&](StreamingClient& c) { return c.unsubscribe(s, stop); });
}

Result<bool> Client::try_send(const kesta::protocol::Subscription& s, bool unsubscribe) {
    return on_session<bool>([&](StreamingClient& c) { return c.try_send(s, unsubscribe); });
}

Result<void> Client::subscribe_many(std::span<const kesta::protocol::Subscription> subs, util::Stop stop) {
    if (subs.empty()) return {};
    return on_session<void>([&](StreamingClient& c) { return c.subscribe_many(subs, stop); });
}

Result<void> Client::unsubscribe_many(std::span<const kesta::protocol::Subscription> subs, util::Stop stop) {
    if (subs.empty()) return {};
    return on_session<void>([&](StreamingClient& c) { return c.unsubscribe_many(subs, stop); });
}

Result<void> Client::reconnect_streaming_scoped(kesta::RingHandler handler, kesta::DrainScope scope,
                                               util::Stop stop, const ReconnectFor& target,
                                               const std::function<void()>& on_left_detached) {
    return reconnect_session(*state_, session_inputs(), handler_kind(std::move(handler), std::move(scope)),
                             std::move(stop), FailedStart::Keep, target, admission(), on_left_detached);
}

std::array<std::string, 4> Client::subscription_info() const {
    return {std::string(tier_label(tiers_.stock)), std::string(tier_label(tiers_.options)),
            std::string(tier_label(tiers_.indices)), std::string(tier_label(tiers_.interest_rate))};
}

// ---- StreamSurface ----

namespace {

bool session_failed(StreamingState& state) {
    std::lock_guard lk(state.session_mu);
    return std::holds_alternative<DispatcherSession::Failed>(state.session.v);
}

}  // namespace

// The slot copy is let go before `session_mu` is taken, as soon as it is read: a stop's
// teardown waits until every copy of the slot it replaced is gone. A session that stopped
// reconnecting for good stays installed (for reconnect() and its set) but is not streaming.
bool StreamSurface::is_streaming() const {
    auto& state = *client_.streaming_state();
    bool live = false;
    {
        const auto slot = state.load_slot();
        const auto* c = slot->active();
        live = c != nullptr && !(*c)->is_exhausted();
    }
    return live && !session_failed(state);
}

bool StreamSurface::is_authenticated() const {
    auto& state = *client_.streaming_state();
    bool authenticated = false;
    {
        const auto slot = state.load_slot();
        const auto* c = slot->active();
        authenticated = c != nullptr && (*c)->is_authenticated();
    }
    return authenticated && !session_failed(state);
}

std::uint64_t StreamSurface::panic_count() const {
    auto& state = *client_.streaming_state();
    const auto slot = state.load_slot();
    const auto* c = slot->active();
    return state.carried_panic_count.load() + (c ? (*c)->panic_count() : 0);
}

std::uint64_t StreamSurface::dropped_event_count() const {
    auto& state = *client_.streaming_state();
    const auto slot = state.load_slot();
    const auto* c = slot->active();
    return state.carried_dropped_count.load() + (c ? (*c)->dropped_count() : 0);
}

void StreamSurface::record_panic() const {
    const auto slot = client_.streaming_state()->load_slot();
    if (const auto* c = slot->active()) (*c)->add_panic();
}

std::size_t StreamSurface::ring_capacity() const {
    const auto slot = client_.streaming_state()->load_slot();
    const auto* c = slot->active();
    return c ? (*c)->ring_size() : 0;
}

std::size_t StreamSurface::ring_occupancy() const {
    const auto slot = client_.streaming_state()->load_slot();
    const auto* c = slot->active();
    return c ? static_cast<std::size_t>((*c)->ring_occupancy()) : 0;
}

std::optional<std::string> StreamSurface::last_connected_addr() const {
    const auto slot = client_.streaming_state()->load_slot();
    const auto* c = slot->active();
    return c ? std::optional((*c)->last_connected_addr()) : std::nullopt;
}

// With no session, what a failed reconnect keeps for the next is listed.
Result<ContractList> StreamSurface::active_subscriptions() const {
    {
        const auto slot = client_.streaming_state()->load_slot();
        if (const auto* c = slot->active()) return (*c)->active_subscriptions();
    }
    if (auto kept = kept_subscriptions(*client_.streaming_state())) return std::move(*kept);
    return std::unexpected(session_missing(*client_.streaming_state(), Client::not_started()));
}

Result<FullList> StreamSurface::active_full_subscriptions() const {
    {
        const auto slot = client_.streaming_state()->load_slot();
        if (const auto* c = slot->active()) return (*c)->active_full_subscriptions();
    }
    if (auto kept = kept_full_subscriptions(*client_.streaming_state())) return std::move(*kept);
    return std::unexpected(session_missing(*client_.streaming_state(), Client::not_started()));
}

std::int64_t StreamSurface::last_event_received_at_unix_nanos() const {
    const auto slot = client_.streaming_state()->load_slot();
    const auto* c = slot->active();
    return c ? (*c)->last_event_received_at_unix_nanos() : 0;
}

std::optional<std::uint64_t> StreamSurface::millis_since_last_event() const {
    const auto slot = client_.streaming_state()->load_slot();
    const auto* c = slot->active();
    return c ? (*c)->millis_since_last_event() : std::nullopt;
}

bool StreamSurface::current_thread_is_dispatcher() const {
    return client_.streaming_state()->is_dispatcher(std::this_thread::get_id());
}

}  // namespace corvexa::client
