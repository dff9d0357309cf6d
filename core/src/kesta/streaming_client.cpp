#include "corvexa/kesta/streaming_client.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "corvexa/kesta/connection.hpp"
#include "corvexa/kesta/login.hpp"
#include "corvexa/kesta/protocol/wire.hpp"
#include "corvexa/kesta/ring_publisher.hpp"
#include "corvexa/kesta/subscription.hpp"
#include "corvexa/observability/log.hpp"
#include "corvexa/util/named_thread.hpp"
#include "corvexa/util/ring.hpp"
#include "corvexa/util/sync_point.hpp"

namespace corvexa::kesta {

namespace {

constexpr std::string_view kPingTarget = "corvexa::kesta::io_loop::ping";
constexpr std::string_view kClientTarget = "corvexa::client";
using PContract = protocol::Contract;
using protocol::FullSubscriptionKind;
using PKind = protocol::SubscriptionKind;

Error disconnected(std::string message) { return Error::stream(StreamErrorKind::Disconnected, std::move(message)); }

// Waits `d` in stop slices; false once `shutdown` is set.
bool wait_slices(Duration d, const std::atomic<bool>& shutdown) { return sleep_unless_stopped(d, util::Stop(shutdown)); }

void ping_loop(IoCommandQueue::Sender sender, std::shared_ptr<IoShared> shared, Duration interval) {
    if (wait_slices(Duration::from_secs(2), shared->shutdown)) {
        while (!shared->shutdown.load()) {
            if (shared->authenticated.load()) {
                auto sent = sender.try_send(io_command::WriteFrame{static_cast<std::uint8_t>(kvbe::StreamMsgType::Ping),
                                                                   protocol::build_ping_payload()});
                if (!sent && sent.error() == IoCommandQueue::SendError::Closed) break;
            }
            if (!wait_slices(interval, shared->shutdown)) break;
        }
    }
    log::debug(kPingTarget, "kesta-ping thread exiting");
}

std::string contract_text(const PContract& c) { return c.display(); }

}  // namespace

// ---- builder ----

StreamingClientBuilder StreamingClientBuilder::from_config(const auth::Credentials& credentials,
                                                           const config::StreamingConfig& streaming,
                                                           const config::ReconnectConfig& reconnect) {
    return with_hosts(credentials, streaming.hosts, streaming, reconnect);
}

StreamingClientBuilder StreamingClientBuilder::with_hosts(const auth::Credentials& credentials,
                                                          const config::HostList& hosts,
                                                          const config::StreamingConfig& streaming,
                                                          const config::ReconnectConfig& reconnect) {
    StreamingClientBuilder b;
    b.consumer_cpu = streaming.consumer_cpu;
    b.park_interval = Duration::from_micros(streaming.park_interval_us);
    b.wait_mode = streaming.wait_mode;
    b.reconnect = reconnect;
    b.credentials = &credentials;
    b.hosts = &hosts;
    b.ring_size = streaming.ring_size;
    b.connect_timeout_ms = streaming.connect_timeout_ms;
    b.read_timeout_ms = streaming.timeout_ms;
    b.ping_interval_ms = streaming.ping_interval_ms;
    b.io_read_slice_ms = streaming.io_read_slice_ms;
    b.keepalive_idle_secs = streaming.keepalive_idle_secs;
    b.keepalive_interval_secs = streaming.keepalive_interval_secs;
    b.keepalive_retries = streaming.keepalive_retries;
    b.pin_sha256 = streaming.pin_sha256;
    b.allowed_hosts = streaming.allowed_hosts;
    return b;
}

std::expected<std::shared_ptr<StreamingClient>, StreamError> StreamingClientBuilder::build(util::Stop stop) && {
    auto built = build_checked(stop);
    if (!built) return std::unexpected(StreamError::from(built.error()));
    return std::move(*built);
}

Result<std::shared_ptr<StreamingClient>> StreamingClientBuilder::build_checked(const util::Stop& stop) {
    const auto stopped = [] { return std::unexpected(Error::stream(StreamErrorKind::Disconnected, std::string(kStartStopped))); };
    if (auto ok = util::ring::check_ring_size(ring_size); !ok)
        return std::unexpected(Error::config_invalid("kesta.ring_size", ok.error()));
    config::StreamingConfig timings;
    timings.timeout_ms = read_timeout_ms;
    timings.connect_timeout_ms = connect_timeout_ms;
    timings.ping_interval_ms = ping_interval_ms;
    timings.io_read_slice_ms = io_read_slice_ms;
    timings.keepalive_idle_secs = keepalive_idle_secs;
    timings.keepalive_interval_secs = keepalive_interval_secs;
    timings.keepalive_retries = keepalive_retries;
    timings.park_interval_us = park_interval.as_nanos_u64() / 1000;
    if (auto out = config::check_streaming_ranges(timings, config::RangeKeys::Client)) return std::unexpected(*out);
    if (credentials == nullptr || hosts == nullptr) return std::unexpected(Error::config_missing("kesta.hosts"));
    auto verifier = streaming_verifier(pin_sha256, allowed_hosts);
    if (!verifier) return std::unexpected(verifier.error());

    const auto read_timeout = Duration::from_millis(read_timeout_ms);
    const KeepaliveSettings keepalive{Duration::from_secs(keepalive_idle_secs),
                                      Duration::from_secs(keepalive_interval_secs), keepalive_retries};
    auto conn = connect_to_servers(order_hosts(*hosts, 0), Duration::from_millis(connect_timeout_ms), read_timeout,
                                   read_timeout, keepalive, stop, **verifier);
    if (!conn) return stop.requested() ? stopped() : std::unexpected(conn.error());

    // The login reads in stop slices, as a reconnect's does; its time-out still bounds it.
    if (auto t = stop.possible() ? conn->stream->set_read_timeout(Duration::from_millis(util::kStopSlice.count()))
                                 : std::expected<void, IoError>{};
        !t)
        return std::unexpected(Error::io(t.error()));
    auto login = log_in(*conn->stream, {*credentials, read_timeout, stop, conn->address});
    if (!login) return stop.requested() ? stopped() : std::unexpected(login_failure_error(std::move(login.error()), conn->address));
    if (stop.requested()) return stopped();
    // The permissions bundle may carry account details: never above TRACE.
    log::info(kIoLoopLogTarget, "KESTA login successful", {{"server", conn->address}});

    // Assembly.
    std::shared_ptr<StreamingClient> client(new StreamingClient());
    auto& c = *client;
    c.server_address_ = conn->address;
    c.shared_ = std::make_shared<IoShared>();
    c.shared_->authenticated.store(true);
    c.shared_->last_event_ns.store(static_cast<std::int64_t>(unix_nanos_now()));
    // A set of the caller's is adopted when the caller installs the session; one of the
    // client's own is its from the start.
    c.subscriptions_ = subscriptions ? subscriptions : std::make_shared<SubscriptionSet>();
    if (!subscriptions) c.subscriptions_->adopt(c.shared_.get());
    c.last_addr_ = std::make_shared<AddressCell>();
    c.last_addr_->set(conn->address);
    c.cursors_ = std::make_shared<RingCursors>();
    c.panics_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    c.joined_ = std::make_shared<std::atomic<bool>>(false);
    c.wait_mode_ = wait_mode;
    c.park_interval_ = park_interval;
    c.replay_pace_ms_ = reconnect.replay_pace_ms;
    c.replay_burst_size_ = reconnect.replay_burst_size;
    c.ring_size_ = ring_size;
    auto [queue, sender] = IoCommandQueue::create(kMaxQueuedRequests, queue_stall_bound(read_timeout_ms));
    if (auto failed = prepare_io_stream(*conn->stream, util::Stop(c.shared_->shutdown),
                                        Duration::from_millis(io_read_slice_ms), queue->write_progress()))
        return std::unexpected(Error::stream(
            StreamErrorKind::ConnectionRefused,
            fmt::format("failed to set {}: {}", failed->setting, Error::io(failed->error).display())));
    auto ping_sender = sender;
    c.sender_.emplace(std::move(sender));
    auto [producer, poller] = build_poller_producer<RingEvent>(
        ring_size, c.cursors_, std::shared_ptr<std::atomic<std::uint64_t>>(c.shared_, &c.shared_->dropped),
        [queue] { queue->wake(); });
    c.drain_ = std::make_unique<RingDrain<RingEvent>>(
        std::move(poller), c.cursors_, std::shared_ptr<std::atomic<bool>>(c.shared_, &c.shared_->terminal), c.panics_,
        DrainSettings{consumer_cpu, wait_mode, std::chrono::microseconds(park_interval.as_nanos_u64() / 1000)});

    auto reconnect_context = std::make_shared<ReconnectContext>(ReconnectContext{
        *hosts, reconnect, *credentials, *verifier, Duration::from_millis(connect_timeout_ms), read_timeout,
        Duration::from_millis(io_read_slice_ms), keepalive, c.shared_, c.subscriptions_, c.shared_.get(), queue,
        c.last_addr_, host_index(*hosts, conn->address)});

    IoLoopContext io;
    io.stream = std::move(conn->stream);
    io.commands = queue;
    io.publisher = make_ring_publisher(std::move(producer));
    io.login_permissions = std::move(login->permissions);
    io.prelogin_frames = std::move(login->kept);
    io.read_timeout = read_timeout;
    io.shared = c.shared_;
    io.apply_req_response = [set = c.subscriptions_](std::int32_t req_id, std::uint8_t result) {
        set->settle(req_id, result);
    };
    io.reconnect = make_reconnect_procedure(std::move(reconnect_context));

    try {
        c.io_thread_ = util::spawn_named("kesta-io", [ctx = std::move(io)]() mutable { io_loop(std::move(ctx)); });
    } catch (const std::system_error& e) {
        return std::unexpected(Error::stream(StreamErrorKind::ConnectionRefused,
                                             fmt::format("failed to spawn kesta-io thread: {}", e.what())));
    }
    c.io_thread_id_ = c.io_thread_.get_id();
    try {
        c.ping_thread_ = util::spawn_named("kesta-ping", [s = std::move(ping_sender), shared = c.shared_,
                                                          interval = Duration::from_millis(ping_interval_ms)]() mutable {
            ping_loop(std::move(s), std::move(shared), interval);
        });
    } catch (const std::system_error& e) {
        // The io thread ends by itself once every sender is gone.
        c.io_thread_.detach();
        return std::unexpected(Error::stream(StreamErrorKind::ConnectionRefused,
                                             fmt::format("failed to spawn kesta-ping thread: {}", e.what())));
    }
    return client;
}

// ---- lifetime ----

void StreamingClient::shutdown() {
    stopped_.store(true);
    if (shared_->shutdown.exchange(true)) return;
    // The stop was asked for: no news above DEBUG.
    log::debug(kIoLoopLogTarget, "shutting down KESTA client", {{"server", server_address_}});
    (void)send_cmd(io_command::Shutdown{});
    // A set the client owns still (its own, or its session unit's while installed) goes
    // with it; one its session unit took back stays for the next session.
    subscriptions_->forget_if_owner(owner());
    shared_->authenticated.store(false);
    log::debug(kIoLoopLogTarget, "KESTA shutdown signal sent");
}

StreamingClient::~StreamingClient() {
    if (!shared_) return;
    shared_->shutdown.store(true);
    (void)send_cmd(io_command::Shutdown{});
    const auto drainer = drain_ ? drain_->drainer() : std::nullopt;
    const auto self = std::this_thread::get_id();
    const bool on_drainer = drainer && *drainer == self;
    // A drain step on this very thread holds the poller's lock; the poller then goes with
    // the client instead.
    if (drain_ && !on_drainer) drain_->release();
    std::thread ping = std::move(ping_thread_);
    std::thread io = std::move(io_thread_);
    // The last reference can go on any of the client's own threads: a log record handed to
    // Python there may run a garbage collection that frees the client. The ping thread logs
    // as it ends, after the connection went away, so it is one of them.
    const auto is_self = [&](const std::thread& t) { return t.joinable() && t.get_id() == self; };
    if (on_drainer || is_self(io) || is_self(ping)) {
        try {
            util::spawn_named("kesta-shutdown-detach", [ping = std::move(ping), io = std::move(io), joined = joined_]() mutable {
                if (ping.joinable()) ping.join();
                if (io.joinable()) io.join();
                joined->store(true);
            }).detach();
        } catch (const std::system_error& e) {
            log::warn(kIoLoopLogTarget,
                      "failed to spawn kesta-shutdown-detach; handles will be leaked rather than attempting an inline "
                      "join that would deadlock the current thread",
                      {{"error", std::string(e.what())}});
            if (ping.joinable()) ping.detach();
            if (io.joinable()) io.detach();
        }
        return;
    }
    if (ping.joinable()) ping.join();
    if (io.joinable()) io.join();
    joined_->store(true);
}

bool StreamingClient::on_io_thread() const noexcept {
    return io_thread_.joinable() && io_thread_id_ == std::this_thread::get_id();
}

// ---- commands ----

Result<void> StreamingClient::send_cmd(IoCommand command) { return queue_command(std::move(command), nullptr, nullptr); }

namespace {

// The refusal of a request that found the queue full.
std::string queue_full_text() {
    return fmt::format(
        "command queue full ({} pending); the I/O thread is draining slower than commands arrive — retry shortly",
        kMaxQueuedRequests);
}

// What a caller meets after the stall refusal: the connection given up, and calls refused
// while the session's own reconnect logs in again; its replay then takes calls as it runs.
constexpr std::string_view kAfterStall =
    "the session gives this connection up at the streaming time-out and, unless its reconnect policy is \"manual\", "
    "logs in again, refusing calls \"not authenticated\" until it has, and then sends what it holds again -- call "
    "again once is_authenticated() is true";

}  // namespace

Error queue_stalled(Duration stall_bound) {
    return disconnected(fmt::format("{}: the server has stopped reading (nothing taken for {}); {}", queue_full_text(),
                                    format_duration(stall_bound), kAfterStall));
}

Result<void> StreamingClient::queue_command(IoCommand command, bool* full, IoCommandQueue::Room* room) {
    std::lock_guard lk(sender_mu_);
    if (!sender_) return std::unexpected(refused(SessionRefusal::IoThreadExited));
    // A request joins the requests queued before it (the ping thread's frames and the
    // stop go alone).
    auto* frame = std::get_if<io_command::WriteFrame>(&command);
    auto sent = frame != nullptr && frame->code != static_cast<std::uint8_t>(kvbe::StreamMsgType::Ping)
                    ? sender_->try_send_joined(std::move(*frame), room)
                    : sender_->try_send(std::move(command), room);
    if (sent) return {};
    if (sent.error() == IoCommandQueue::SendError::Full) {
        if (full != nullptr) *full = true;
        return std::unexpected(disconnected(queue_full_text()));
    }
    // A queue the io thread closed at the session's end for good: the end is told.
    return std::unexpected(refused(SessionRefusal::IoThreadExited));
}

Result<IoCommandQueue::Room> StreamingClient::reserve(std::size_t n, const util::Stop& stop,
                                                      std::string_view stopped_text) {
    std::optional<IoCommandQueue::Sender> sender;
    {
        std::lock_guard lk(sender_mu_);
        sender = sender_;
    }
    if (!sender) return std::unexpected(refused(SessionRefusal::IoThreadExited));
    const auto& shared = *shared_;
    auto room = sender->reserve(
        n, [&] { return shared.shutdown.load() || stop.requested(); }, [&] { return shared.authenticated.load(); });
    if (room) return std::move(*room);
    if (room.error() == IoCommandQueue::RoomWait::Closed)
        return std::unexpected(refused(SessionRefusal::IoThreadExited));
    // The session's own end comes first: it may be what kept the server from reading.
    if (shared.shutdown.load()) return std::unexpected(refused(SessionRefusal::ShutDown));
    if (room.error() == IoCommandQueue::RoomWait::Stalled) return std::unexpected(queue_stalled(sender->stall_bound()));
    return std::unexpected(disconnected(std::string(stopped_text)));
}

Error StreamingClient::exhausted_refusal(ExhaustedAdvice advice) const {
    return reconnects_exhausted(shared_->exhausted_reason.load(), shared_->exhausted_attempts.load(), advice,
                                shared_->exhausted_last_failure);
}

// A server's end for good sets the shutdown flag too, and its session says it stopped
// reconnecting; only the user's shutdown() makes it a shut-down client.
Error StreamingClient::refused(SessionRefusal why) const {
    if (!stopped_.load() && shared_->exhausted.load()) return exhausted_refusal();
    return session_refused(why);
}

Result<void> StreamingClient::check_connected() const {
    if (shared_->shutdown.load() || shared_->exhausted.load())
        return std::unexpected(refused(SessionRefusal::ShutDown));
    if (!shared_->authenticated.load()) return std::unexpected(session_refused(SessionRefusal::NotAuthenticated));
    return {};
}

// ---- subscription requests ----

Result<void> StreamingClient::subscribe(const protocol::Subscription& s, const util::Stop& stop) {
    auto sent = send_one(s, false, &stop);
    if (!sent) return std::unexpected(std::move(sent.error()));
    return {};
}

Result<void> StreamingClient::unsubscribe(const protocol::Subscription& s, const util::Stop& stop) {
    auto sent = send_one(s, true, &stop);
    if (!sent) return std::unexpected(std::move(sent.error()));
    return {};
}

Result<bool> StreamingClient::try_send(const protocol::Subscription& s, bool unsubscribe) {
    return send_one(s, unsubscribe, nullptr);
}

Result<bool> StreamingClient::send_one(const protocol::Subscription& s, bool unsubscribe, const util::Stop* wait) {
    auto prepared = prepare(s, unsubscribe);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    return send_prepared(std::move(*prepared), unsubscribe, wait);
}

namespace {

// The per-contract kinds a security type does not publish, and what it does publish.
std::optional<std::string_view> unpublished_kind(PKind kind, kvbe::SecType sec_type) {
    using S = kvbe::SecType;
    if (sec_type == S::Index && (kind == PKind::Quote || kind == PKind::OpenInterest))
        return "trade and market_value";
    if (kind == PKind::OpenInterest && sec_type != S::Option) return "quote, trade and market_value";
    return std::nullopt;
}

// An invalid-value configuration error whose kind carries the field and the full
// explanation, under a short message.
Error unsupported(std::string_view field, std::string_view message, std::string inner) {
    return Error::Config{ConfigErrorKind{ConfigErrorKind::InvalidValue{std::string(field), std::move(inner)}},
                         std::string(message), nullptr};
}

kesta::SubscriptionKind legacy_kind(PKind k) noexcept {
    switch (k) {
        case PKind::Quote: return kesta::SubscriptionKind::Quote;
        case PKind::Trade: return kesta::SubscriptionKind::Trade;
        case PKind::OpenInterest: return kesta::SubscriptionKind::OpenInterest;
        case PKind::MarketValue: return kesta::SubscriptionKind::MarketValue;
    }
    return kesta::SubscriptionKind::Quote;
}

// An unsubscribe of an entry the connection was never sent: it left the set alone.
void log_unsent(const PendingTarget& target) {
    if (!log::enabled(log::Level::Debug, kIoLoopLogTarget)) return;
    const auto* c = std::get_if<PendingTarget::PerContract>(&target.v);
    log::debug(kIoLoopLogTarget, "unsubscribed before the restore sent it; nothing sent",
               {c ? log::Field{"contract", contract_text(c->contract)}
                  : log::Field{"sec_type",
                               std::string(kvbe::debug_name(std::get<PendingTarget::FullType>(target.v).sec_type))}});
}

}  // namespace

Result<bool> StreamingClient::send_prepared(Prepared p, bool unsubscribe, const util::Stop* wait) {
    IoCommandQueue::Room room;
    bool queued = true;
    while (true) {
        bool full = false;
        const SendCommand send = [&](IoCommand cmd) {
            return queue_command(std::move(cmd), &full, &room);
        };
        IoCommand command = std::move(p.frame);
        Result<void> sent;
        if (unsubscribe) {
            auto taken = subscriptions_->unsubscribe(owner(), p.target, std::move(command), send);
            if (taken) queued = *taken;
            else sent = std::unexpected(std::move(taken.error()));
        } else {
            sent = subscriptions_->subscribe(owner(), p.target, p.req_id, std::move(command), send);
        }
        if (sent) break;
        if (!full) return std::unexpected(std::move(sent.error()));
        if (wait == nullptr) return false;
        // No room: it is waited for outside the set's lock, which the io thread takes to
        // settle answers, and held for this request, whose frame the refusal consumed.
        util::sync_point("kesta.request_waits_for_room");
        auto reserved = reserve(1, *wait, kRequestStopped);
        if (!reserved) return std::unexpected(std::move(reserved.error()));
        room = std::move(*reserved);
        auto again = request_frame(p.target, p.req_id, unsubscribe);
        if (!again) return std::unexpected(std::move(again.error()));
        p.frame = std::move(*again);
    }
    if (queued) log_sent(p, unsubscribe);
    else log_unsent(p.target);
    return true;
}

void StreamingClient::log_sent(const Prepared& p, bool unsubscribe) const {
    if (!log::enabled(log::Level::Debug, kIoLoopLogTarget)) return;
    const auto id = static_cast<std::int64_t>(p.req_id);
    if (const auto* c = std::get_if<PendingTarget::PerContract>(&p.target.v))
        log::debug(kIoLoopLogTarget, unsubscribe ? "sent unsubscribe" : "sent subscription",
                   {{"req_id", id}, {"kind", std::string(protocol::debug_name(c->kind))},
                    {"contract", contract_text(c->contract)}});
    else
        log::debug(kIoLoopLogTarget,
                   unsubscribe ? "sent full-stream unsubscribe frame" : "sent full-stream subscription frame",
                   {{"req_id", id},
                    {"sec_type", std::string(kvbe::debug_name(std::get<PendingTarget::FullType>(p.target.v).sec_type))},
                    {"unsubscribe", unsubscribe}});
}

Result<StreamingClient::Prepared> StreamingClient::prepare(const protocol::Subscription& s, bool unsubscribe) {
    if (const auto* cs = std::get_if<protocol::ContractSubscription>(&s)) {
        const PKind kind = cs->kind;
        const PContract& contract = cs->contract;
        if (!unsubscribe) {
            if (auto allowed = unpublished_kind(kind, contract.sec_type)) {
                const auto sec = kvbe::debug_name(contract.sec_type);
                return std::unexpected(unsupported(
                    "Subscription::contract", "unsupported per-contract subscription",
                    fmt::format("{} contracts have no {} stream upstream; the server accepts the subscribe and then "
                                "never sends a tick. {} publishes {}.",
                                sec, protocol::debug_name(kind), sec, *allowed)));
            }
        }
        if (contract.root().empty()) return std::unexpected(Error::config_missing("contract.symbol"));
        if (contract.root().size() > protocol::kMaxRootBytes)
            return std::unexpected(Error::config_invalid(
                "contract.symbol",
                fmt::format("contract symbol too long: {} bytes (wire format caps the encoded root at 16 bytes)",
                            contract.root().size())));
        if (auto ok = check_connected(); !ok) return std::unexpected(std::move(ok.error()));
        return build_request(PendingTarget{PendingTarget::PerContract{kind, contract}}, unsubscribe);
    }
    const auto& f = std::get<protocol::FullSubscription>(s);
    const FullSubscriptionKind kind = f.kind;
    const kvbe::SecType sec_type = f.sec_type;
    if (auto ok = check_connected(); !ok) return std::unexpected(std::move(ok.error()));
    const auto sec = kvbe::debug_name(sec_type);
    if (sec_type == kvbe::SecType::Unknown)
        return std::unexpected(unsupported(
            "Subscription::full", "unsupported full-stream subscription",
            fmt::format("{} is not a security type the feed publishes, so there is no full-stream {} broadcast to "
                        "subscribe to or unsubscribe from.",
                        sec, protocol::debug_name(kind))));
    if (!unsubscribe) {
        std::optional<std::string_view> why;
        if (kind == FullSubscriptionKind::OpenInterest && sec_type != kvbe::SecType::Option)
            why = "Open interest is published only for options.";
        else if (kind == FullSubscriptionKind::Trades &&
                 (sec_type == kvbe::SecType::Index || sec_type == kvbe::SecType::Rate))
            why = "Full-stream Trades is published for Stock and Option; subscribe per-contract instead (for example "
                  "Contract::index(\"VIX\").trade()).";
        if (why)
            return std::unexpected(unsupported(
                "Subscription::full", "unsupported full-stream subscription",
                fmt::format("{} has no full-stream {} broadcast upstream; the server accepts the subscribe and then "
                            "never sends a tick. {}",
                            sec, protocol::debug_name(kind), *why)));
    }
    return build_request(PendingTarget{PendingTarget::FullType{protocol::per_contract_kind(kind), sec_type}}, unsubscribe);
}

Result<StreamingClient::Prepared> StreamingClient::build_request(PendingTarget target, bool unsubscribe) {
    const std::int32_t id = subscriptions_->take_request_id();
    auto frame = request_frame(target, id, unsubscribe);
    if (!frame) return std::unexpected(std::move(frame.error()));
    return Prepared{std::move(target), id, std::move(*frame)};
}

Result<void> StreamingClient::subscribe_many(std::span<const protocol::Subscription> subs, const util::Stop& stop) {
    return send_many(subs, false, stop);
}

Result<void> StreamingClient::unsubscribe_many(std::span<const protocol::Subscription> subs, const util::Stop& stop) {
    return send_many(subs, true, stop);
}

Result<void> StreamingClient::send_many(std::span<const protocol::Subscription> subs, bool unsubscribe,
                                        const util::Stop& stop) {
    // Each is checked in order; those before the first refusal then leave in order.
    std::vector<std::pair<PendingTarget, std::int32_t>> requests;
    std::vector<io_command::WriteFrame> frames;
    requests.reserve(subs.size());
    frames.reserve(subs.size());
    std::optional<Error> refused;
    for (const auto& s : subs) {
        auto prepared = prepare(s, unsubscribe);
        if (!prepared) {
            refused = std::move(prepared.error());
            break;
        }
        requests.emplace_back(std::move(prepared->target), prepared->req_id);
        frames.push_back(std::move(prepared->frame));
    }
    // One command per kJoinLimit requests, each queued into room held for it; the wait is
    // outside the set's lock, which the io thread takes to settle answers.
    const std::size_t per_command = std::min(IoCommandQueue::kJoinLimit, kMaxQueuedRequests);
    const std::string_view stopped_text = unsubscribe ? kUnsubscribeStopped : kSubscribeStopped;
    std::span<const std::pair<PendingTarget, std::int32_t>> all(requests);
    std::vector<PendingTarget> targets;
    // A list sent as several commands is refused whole at the bound on requests waiting for
    // an answer, before its first is queued. The check holds no room: another caller's
    // subscribe between it and the sends can take what a later command needs, which is then
    // refused as a single call would be, after the commands before it went out.
    if (!unsubscribe && requests.size() > per_command) {
        if (auto room = subscriptions_->check_room(owner(), all); !room) return room;
        util::sync_point("kesta.many_room_checked");
    }
    for (std::size_t first = 0; first < requests.size();) {
        const std::size_t n = std::min(per_command, requests.size() - first);
        auto room = reserve(n, stop, stopped_text);
        if (!room) return std::unexpected(std::move(room.error()));
        util::sync_point("kesta.requests_have_room");
        io_command::WriteFrames command;
        command.frames.reserve(n);
        for (std::size_t i = first; i < first + n; ++i) command.frames.push_back(std::move(frames[i]));
        const SendCommand send = [&](IoCommand cmd) { return queue_command(std::move(cmd), nullptr, &*room); };
        Result<void> sent;
        if (unsubscribe) {
            targets.clear();
            for (std::size_t i = first; i < first + n; ++i) targets.push_back(requests[i].first);
            auto queued = subscriptions_->unsubscribe_all(owner(), targets, std::move(command), send);
            if (!queued) sent = std::unexpected(std::move(queued.error()));
        } else {
            sent = subscriptions_->subscribe_all(owner(), all.subspan(first, n), std::move(command), send);
        }
        if (!sent) {
            // The bound, met by a later command after another caller took the room: the
            // refusal says what went out before it.
            const auto* bound = sent.error().get_if<Error::Stream>();
            if (!unsubscribe && first > 0 && bound != nullptr && bound->kind == StreamErrorKind::TooManyRequests)
                return std::unexpected(pending_bound_reached(subscriptions_->pending_allowance(), first));
            return sent;
        }
        first += n;
    }
    if (!requests.empty() && log::enabled(log::Level::Debug, kIoLoopLogTarget))
        log::debug(kIoLoopLogTarget, unsubscribe ? "sent unsubscribes" : "sent subscriptions",
                   {{"count", static_cast<std::uint64_t>(requests.size())}});
    if (refused) return std::unexpected(std::move(*refused));
    return {};
}

SubscriptionSet::Step StreamingClient::restore_next(SubscriptionSet::Cursor& cursor, PendingTarget* failed,
                                                   const util::Stop& stop) {
    using Sent = SubscriptionSet::Sent;
    // The room first, outside the set's lock; a step that sends nothing lets it go.
    auto room = reserve(1, stop, kRestoreStopped);
    if (!room && stop.requested()) return SubscriptionSet::Step::Stopped;
    return subscriptions_->send_next(
        owner(), cursor,
        [&](const PendingTarget& t, std::int32_t id) -> Result<Sent> {
            if (shared_->shutdown.load()) return Sent::Stopped;
            if (!room) return std::unexpected(room.error());
            // A connection that dropped meanwhile: the io thread's replay sends it.
            if (!shared_->authenticated.load()) return Sent::Left;
            auto frame = resubscribe_frame(t, id);
            if (!frame) return std::unexpected(std::move(frame.error()));
            if (auto sent = queue_command(std::move(*frame), nullptr, &*room); !sent)
                return std::unexpected(std::move(sent.error()));
            return Sent::Yes;
        },
        failed);
}

// ---- accessors ----

std::vector<std::pair<PKind, PContract>> StreamingClient::active_subscriptions() const {
    return subscriptions_->contracts();
}

std::vector<std::pair<PKind, kvbe::SecType>> StreamingClient::active_full_subscriptions() const {
    return subscriptions_->full();
}

std::optional<std::uint64_t> StreamingClient::millis_since_last_event() const noexcept {
    const std::int64_t last = shared_->last_event_ns.load();
    if (last <= 0) return std::nullopt;
    const auto now = static_cast<std::int64_t>(unix_nanos_now());
    return now <= last ? 0 : static_cast<std::uint64_t>(now - last) / 1'000'000;
}

// ---- draining ----

DrainPassResult StreamingClient::drain_step(const RingHandler& handler) { return drain_->drain_step(handler); }

DrainOutcome StreamingClient::for_each_scoped(const RingHandler& handler, const DrainScope& scope) {
    IdleWaiter waiter(wait_mode_, std::chrono::microseconds(park_interval_.as_nanos_u64() / 1000));
    const DrainPass pass([&] { return drain_->drain_step(handler); }, [&] { return drain_->has_work(); });
    for (;;) {
        const auto [outcome, count] = scope(pass);
        if (outcome == DrainOutcome::Ended || outcome == DrainOutcome::Terminal) return outcome;
        if (outcome == DrainOutcome::Drained && count > 0) {
            waiter.active();
            continue;
        }
        waiter.idle();
    }
}

// ---- restore ----

Result<std::vector<std::pair<PKind, PContract>>> restore_subscriptions(const RestoreStep& next, std::uint64_t pace_ms,
                                                                       std::uint32_t burst, const util::Stop& stop) {
    BurstPacer pacer(Duration::from_millis(pace_ms), burst);
    std::vector<std::pair<PKind, PContract>> failed;
    const auto stopped = [] { return std::unexpected(disconnected(std::string(kRestoreStopped))); };
    while (true) {
        if (stop.requested()) return stopped();
        PendingTarget target;
        switch (next(&target)) {
            case SubscriptionSet::Step::End: return failed;
            // The session was torn down: its stop ends the restore.
            case SubscriptionSet::Step::NotOwner: return stopped();
            case SubscriptionSet::Step::Stopped: return stopped();
            case SubscriptionSet::Step::Left: continue;
            case SubscriptionSet::Step::Sent: break;
            case SubscriptionSet::Step::Failed: {
                if (const auto* c = std::get_if<PendingTarget::PerContract>(&target.v)) {
                    log::warn(kClientTarget, "failed to re-subscribe after reconnect",
                              {{"kind", std::string(protocol::debug_name(c->kind))}, {"contract", c->contract.display()}});
                    failed.emplace_back(c->kind, c->contract);
                } else {
                    const auto& f = std::get<PendingTarget::FullType>(target.v);
                    log::warn(kClientTarget, "failed to re-subscribe full-type after reconnect",
                              {{"kind", std::string(protocol::debug_name(f.kind))},
                               {"sec_type", std::string(kvbe::debug_name(f.sec_type))}});
                    failed.emplace_back(f.kind, PContract::plain("", f.sec_type));
                }
                break;
            }
        }
        if (!pacer.sent(stop)) return stopped();
    }
}

Error partial_reconnect_error(const std::vector<std::pair<PKind, PContract>>& failed) {
    std::vector<FailedSubscription> out;
    out.reserve(failed.size());
    for (const auto& [kind, c] : failed) {
        kesta::Contract legacy;
        legacy.symbol = std::string(c.root());
        legacy.sec_type = c.sec_type;
        legacy.expiration = c.expiration;
        if (c.strike_thousandths) legacy.strike = static_cast<double>(*c.strike_thousandths) / 1000.0;
        if (c.is_call) legacy.right = *c.is_call ? U'C' : U'P';
        out.push_back(FailedSubscription{legacy_kind(kind), std::move(legacy)});
    }
    return Error::PartialReconnect{std::move(out)};
}

}  // namespace corvexa::kesta
