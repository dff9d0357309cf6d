#include "corvexa/kesta/reconnect.hpp"

#include <cxxabi.h>
#include <poll.h>

#include <thread>

#include <fmt/format.h>

#include "corvexa/kesta/decode.hpp"
#include "corvexa/kesta/login.hpp"
#include "corvexa/kesta/protocol/wire.hpp"
#include "corvexa/observability/log.hpp"
#include "corvexa/observability/metrics.hpp"
#include "corvexa/util/backoff.hpp"
#include "corvexa/util/library_mutex.hpp"
#include "corvexa/util/named_thread.hpp"
#include "corvexa/util/sync_point.hpp"
#include "corvexa/util/wait.hpp"

namespace corvexa::kesta {

namespace {

using Clock = std::chrono::steady_clock;
using R = kvbe::RemoveReason;
using util::kStopSlice;

Duration since(Clock::time_point t, Clock::time_point now) { return Duration::from_chrono(now - t); }

log::Field reason_field(R r) { return {"reason", std::string(kvbe::debug_name(r))}; }

// What replaying a per-contract entry and a full-stream entry differ in besides the frame
// (resubscribe_frame): the log field naming the target and the DEBUG text.
protocol::SubscriptionKind kind_of(const PendingTarget& t) {
    return std::visit([](const auto& v) { return v.kind; }, t.v);
}
log::Field target_field(const PendingTarget& t) {
    if (const auto* c = std::get_if<PendingTarget::PerContract>(&t.v)) return {"contract", c->contract.display()};
    return {"sec_type", std::string(kvbe::debug_name(std::get<PendingTarget::FullType>(t.v).sec_type))};
}
const char* replayed_text(const PendingTarget& t) {
    return std::holds_alternative<PendingTarget::PerContract>(t.v) ? "re-subscribed on auto-reconnect"
                                                                   : "re-subscribed full-type on auto-reconnect";
}

}  // namespace

std::string_view debug_name(ReconnectAttemptClass c) noexcept {
    switch (c) {
        case ReconnectAttemptClass::Transient: return "Transient";
        case ReconnectAttemptClass::RateLimited: return "RateLimited";
        case ReconnectAttemptClass::ServerRestart: return "ServerRestart";
    }
    return "Transient";
}

ReconnectAttemptClass reconnect_class(R reason) noexcept {
    if (reason == R::TooManyRequests) return ReconnectAttemptClass::RateLimited;
    if (reason == R::ServerRestarting) return ReconnectAttemptClass::ServerRestart;
    return ReconnectAttemptClass::Transient;
}

std::optional<std::size_t> host_index(const config::HostList& hosts, std::string_view addr) {
    for (std::size_t i = 0; i < hosts.size(); ++i)
        if (fmt::format("{}:{}", hosts[i].first, hosts[i].second) == addr) return i;
    return std::nullopt;
}

// ---- decision ----

Duration ReconnectDecider::class_delay(ReconnectAttemptClass c, std::uint32_t n, Clock::time_point now) const {
    const bool jitter = settings_.jitter == backoff::JitterMode::Full;
    Duration d;
    switch (c) {
        case ReconnectAttemptClass::Transient:
            d = backoff::delay_for_attempt(Duration::from_millis(settings_.wait_ms),
                                           Duration::from_millis(settings_.wait_max_ms), jitter, n);
            break;
        case ReconnectAttemptClass::RateLimited:
            d = Duration::from_millis(settings_.wait_rate_limited_ms);
            if (jitter) d = d.saturating_add(backoff::uniform_duration(Duration::zero(), Duration::from_secs(30)));
            return d;  // the envelope never shortens this class
        case ReconnectAttemptClass::ServerRestart:
            d = Duration::from_millis(settings_.wait_server_restart_ms);
            if (jitter) d = backoff::uniform_duration(Duration::zero(), d);
            break;
    }
    const auto* limits = settings_.policy.auto_limits();
    if (limits && limits->max_elapsed != Duration::zero() && episode_start_) {
        const Duration left = limits->max_elapsed.saturating_sub(since(*episode_start_, now));
        d = std::min(d, left);
    }
    return d;
}

ReconnectDecider::Decision ReconnectDecider::decide_auto(R reason, std::optional<Clock::time_point> connected_at,
                                                         std::optional<std::size_t> current_host,
                                                         Clock::time_point now) {
    const auto* limits = settings_.policy.auto_limits();
    const config::ReconnectAttemptLimits defaults;
    if (!limits) limits = &defaults;
    const auto cls = reconnect_class(reason);
    if (connected_at && since(*connected_at, now) >= limits->stable_window) {
        counters_[0] = counters_[1] = counters_[2] = 0;
        preferred_host_ = current_host;
        episode_start_ = now;
    } else if (!episode_start_) {
        episode_start_ = now;
    }
    auto& counter = counters_[static_cast<int>(cls)];
    if (counter < UINT32_MAX) ++counter;
    const std::uint32_t n = counter;
    if (cls != ReconnectAttemptClass::RateLimited && limits->max_elapsed != Duration::zero() &&
        since(*episode_start_, now) > limits->max_elapsed) {
        log::error(kIoLoopLogTarget, "reconnect wall-clock envelope exhausted, giving up",
                   {{"attempts", static_cast<std::uint64_t>(n - 1)},
                    {"class", std::string(debug_name(cls))},
                    {"max_elapsed_ms", limits->max_elapsed.as_millis_u64()}});
        return GiveUp{n - 1};
    }
    const std::uint32_t budget = cls == ReconnectAttemptClass::Transient     ? limits->max_attempts
                                 : cls == ReconnectAttemptClass::RateLimited ? limits->max_rate_limited_attempts
                                                                             : limits->max_server_restart_attempts;
    if (n > budget) {
        log::error(kIoLoopLogTarget, "max reconnect attempts reached for this class, giving up",
                   {{"attempts", static_cast<std::uint64_t>(n - 1)}, {"class", std::string(debug_name(cls))}});
        return GiveUp{n - 1};
    }
    return Wait{class_delay(cls, n, now), n};
}

std::uint32_t ReconnectDecider::next_custom_attempt(std::optional<Clock::time_point> connected_at,
                                                    Clock::time_point now) {
    if (connected_at && now - *connected_at >= std::chrono::seconds(60)) {
        counters_[0] = counters_[1] = counters_[2] = 0;
        episode_start_.reset();
    }
    if (!episode_start_) episode_start_ = now;
    if (counters_[0] < UINT32_MAX) ++counters_[0];
    return counters_[0];
}

// ---- the procedure ----

namespace {

// An attempt's failure as the give-up's text names it: a stream error by its message (the
// give-up's own kind says the rest), any other by its whole text.
std::string failure_text(const Error& e) {
    if (const auto* stream = e.get_if<Error::Stream>()) return stream->message;
    return e.display();
}

}  // namespace

void record_reconnects_exhausted(IoShared& shared, R reason, std::uint32_t attempts, std::string last_failure) {
    shared.exhausted_reason.store(reason);
    shared.exhausted_attempts.store(attempts);
    shared.exhausted_last_failure = std::move(last_failure);
    shared.exhausted.store(true);
}

void publish_reconnects_exhausted(IoShared& shared, EventPublisher& publisher, R reason, std::uint32_t attempts) {
    publish_control(publisher, shared.dropped, control::ReconnectsExhausted{reason, attempts},
                    "ring full while publishing ReconnectsExhausted; dropped");
}

void give_up_reconnecting(IoShared& shared, EventPublisher& publisher, R reason, std::uint32_t attempts,
                          std::string last_failure) {
    record_reconnects_exhausted(shared, reason, attempts, std::move(last_failure));
    publish_reconnects_exhausted(shared, publisher, reason, attempts);
}

std::optional<IoStreamSetupFailure> prepare_io_stream(TlsStream& stream, util::Stop stop, Duration slice,
                                                      std::atomic<std::int64_t>& write_progress) {
    if (auto t = stream.set_read_timeout(slice); !t) return IoStreamSetupFailure{"read timeout", std::move(t.error())};
    if (auto t = stream.set_write_stop(std::move(stop), slice); !t)
        return IoStreamSetupFailure{"write timeout", std::move(t.error())};
    stream.report_write_progress(write_progress);
    return std::nullopt;
}

namespace {

// Asks a custom callback off the io thread, so a slow callable cannot hide a stop.
std::optional<Duration> custom_decision_unless_stopped(const std::shared_ptr<const config::ReconnectCallback>& callback,
                                                       R reason, std::uint32_t attempt, const util::Stop& stop) {
    struct Channel {
        util::Mutex mu;
        util::CondVar cv;
        bool done = false;
        std::optional<Duration> value;
    };
    auto channel = std::make_shared<Channel>();
    auto ask = [callback, channel, reason, attempt] {
        std::optional<Duration> value;
        try {
            value = (*callback)(reason, attempt);
        } catch (abi::__forced_unwind&) {
            // A finalising interpreter ends the thread inside a Python callable: the
            // unwind must pass, or the process aborts.
            throw;
        } catch (...) {
            value.reset();  // a failing callback counts as "stop"
        }
        std::lock_guard lk(channel->mu);
        channel->value = value;
        channel->done = true;
        channel->cv.notify_all();
    };
    try {
        util::spawn_named("corvexa-reconnect-decision", ask).detach();
    } catch (const std::system_error&) {
        ask();
    }
    std::unique_lock lk(channel->mu);
    while (!channel->cv.wait_for(lk, kStopSlice, [&] { return channel->done; })) {
        if (stop.requested()) return std::nullopt;
    }
    return channel->value;
}

// C: every subscription the user holds, once, walked as the set is at each step, for the
// io loop to send on the new connection; its end is the reconnect's last event.
class SetReplay final : public Replay {
public:
    explicit SetReplay(const std::shared_ptr<ReconnectContext>& c)
        : Replay(BurstPacer(Duration::from_millis(c->settings.replay_pace_ms), c->settings.replay_burst_size)),
          set_(c->subscriptions),
          owner_(c->owner),
          shared_(c->shared) {}

    std::optional<Entry> next(EventPublisher& publisher) override {
        using Step = SubscriptionSet::Step;
        while (true) {
            // The frame is built under the set's lock and logged after it.
            std::optional<io_command::WriteFrame> frame;
            PendingTarget target;
            std::int32_t id = 0;
            const auto step = set_->send_next(owner_, cursor_, [&](const PendingTarget& t, std::int32_t req_id)
                                                                   -> Result<SubscriptionSet::Sent> {
                auto built = resubscribe_frame(t, req_id);
                if (!built) {
                    log::warn(kIoLoopLogTarget, "skipping re-subscribe; contract no longer encodes",
                              {{"error", built.error().display()}, target_field(t)});
                    return SubscriptionSet::Sent::Left;
                }
                frame = std::move(*built);
                target = t;
                id = req_id;
                return SubscriptionSet::Sent::Yes;
            });
            // A session that no longer owns the set (its user's reconnect took it) has
            // nothing more to send: the set is the next session's.
            if (step == Step::End || step == Step::NotOwner) {
                publish_control(publisher, shared_->dropped, control::Reconnected{},
                                "ring full while publishing Reconnected; dropped");
                return std::nullopt;
            }
            if (step != Step::Sent) continue;
            log::debug(kIoLoopLogTarget, replayed_text(target),
                       {{"kind", std::string(protocol::debug_name(kind_of(target)))}, target_field(target),
                        {"req_id", static_cast<std::int64_t>(id)}});
            return Entry{std::move(*frame), {target_field(target), {"req_id", static_cast<std::int64_t>(id)}}};
        }
    }

private:
    std::shared_ptr<SubscriptionSet> set_;
    SubscriptionSet::Owner owner_;
    std::shared_ptr<IoShared> shared_;
    SubscriptionSet::Cursor cursor_;
};

class Procedure {
public:
    explicit Procedure(std::shared_ptr<ReconnectContext> c)
        : c_(std::move(c)), shared_(*c_->shared), stop_(shared_.shutdown), decider_(c_->settings) {}

    // The new connection and its replay, or the loop's end (with the connection logged
    // in, for a stop that came right after its login).
    Reconnection run(R reason, std::optional<Clock::time_point> connected_at, EventPublisher& publisher) {
        publisher_ = &publisher;
        while (true) {
            auto delay = decide(reason, connected_at);
            if (!delay) return ended(delay.error());
            connected_at.reset();  // a failed attempt is the next attempt of the same sequence
            auto attempt = attempt_once(reason);
            if (auto* made = std::get_if<Reconnection>(&attempt)) return std::move(*made);
            if (auto* next = std::get_if<R>(&attempt)) {
                reason = *next;
                continue;
            }
            return ended(std::get<End>(attempt));
        }
    }

private:
    using End = IoLoopEnd;
    // The new connection (or the end with the one logged in), the reason to decide on
    // next, or the end of the thread.
    using Attempt = std::variant<Reconnection, R, End>;

    static Reconnection ended(End why) { return Reconnection{nullptr, nullptr, why}; }

    // A: the wait before the next attempt, or the end of the thread.
    std::expected<Duration, End> decide(R reason, std::optional<Clock::time_point> connected_at) {
        if (stop_.requested()) return std::unexpected(End::Stopped);
        const auto& policy = c_->settings.policy.v;
        if (std::holds_alternative<config::ReconnectPolicy::Manual>(policy)) {
            log::info(kIoLoopLogTarget, "manual reconnect policy -- not reconnecting", {reason_field(reason)});
            return give_up(0, reason);
        }
        if (is_permanent(reason)) {
            log::error(kIoLoopLogTarget, "permanent disconnect -- not reconnecting", {reason_field(reason)});
            return give_up(0, reason);
        }
        Duration d;
        std::uint32_t n = 0;
        if (const auto* custom = std::get_if<config::ReconnectPolicy::Custom>(&policy)) {
            n = decider_.next_custom_attempt(connected_at, Clock::now());
            auto answer = custom_decision_unless_stopped(custom->callback, reason, n, stop_);
            if (stop_.requested()) return std::unexpected(End::Stopped);
            if (!answer) {
                log::info(kIoLoopLogTarget, "custom policy returned None -- not reconnecting", {reason_field(reason)});
                return give_up(n - 1, reason);
            }
            d = std::min(*answer, ReconnectContext::kMaxCustomDelay);
        } else {
            auto decision = decider_.decide_auto(reason, connected_at, c_->current_host, Clock::now());
            if (const auto* stop = std::get_if<ReconnectDecider::GiveUp>(&decision))
                return give_up(stop->attempts, reason);
            const auto wait = std::get<ReconnectDecider::Wait>(decision);
            d = wait.delay;
            n = wait.attempt;
        }
        log::info(kIoLoopLogTarget, "auto-reconnecting KESTA",
                  {reason_field(reason), {"attempt", static_cast<std::uint64_t>(n)}, {"delay_ms", d.as_millis_u64()}});
        metrics::counter_add("corvexa.kesta.reconnects");
        publish(control::Reconnecting{reason, n, d.as_millis_u64()}, "ring full while publishing Reconnecting; dropped");
        util::sync_point("kesta.reconnect_waits");
        if (!back_off(d)) return std::unexpected(End::Stopped);
        attempt_ = n;
        return d;
    }

    // The wait before an attempt; false once the stop ended it. It wakes on the command
    // queue's descriptor as the io loop's poll does: the ring's consumer writes it once it
    // has made room for events that wait beyond a full ring, which then go in at once, not
    // when the attempt next publishes; a stop (its Shutdown command) ends it at once.
    bool back_off(Duration d) {
        const auto wait = util::Wait::within(d, stop_);
        const int fd = c_->commands->wake_fd();
        while (wait.over() == util::Wait::End::Open) {
            if (fd < 0) {  // no descriptor: what waits goes in once a stop slice
                std::this_thread::sleep_for(std::chrono::milliseconds(wait.sleep_ms()));
                publisher_->flush();
                continue;
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, wait.sleep_ms()) <= 0 || (p.revents & POLLIN) == 0) continue;
            c_->commands->clear_wake();
            publisher_->flush();
        }
        return wait.over() != util::Wait::End::Stopped;
    }

    std::unexpected<End> give_up(std::uint32_t attempts, R reason) {
        give_up_reconnecting(shared_, *publisher_, reason, attempts, last_failure_);
        return std::unexpected(End::GaveUp);
    }

    // B: one connect and login. The reason to decide on next, or the new connection with
    // the replay of the subscriptions, which the io loop sends while it reads.
    Attempt attempt_once(R reason) {
        if (auto end = discard_queued_commands()) return *end;
        const auto ordered = order_hosts(c_->hosts, decider_.preferred_host());
        auto conn = connect_to_servers(ordered, c_->connect_timeout, c_->read_timeout, c_->read_timeout,
                                       c_->keepalive, stop_, *c_->verifier);
        if (!conn && conn.error().is<Error::Tls>()) {
            // The server presented a certificate the pin refuses: no policy retries that.
            log::error(kIoLoopLogTarget, "server certificate refused on reconnect -- not reconnecting",
                       {{"error", conn.error().display()}});
            return give_up(attempt_, reason).error();
        }
        if (!conn) {
            last_failure_ = failure_text(conn.error());
            if (failed_unless_stopped("reconnection failed, will retry", {{"error", conn.error().display()}}))
                return End::Stopped;
            return reason;
        }
        log::info(kIoLoopLogTarget, "reconnected to KESTA server", {{"server", conn->address}});
        // The io thread's from here on, so that the login's wait reads the shutdown flag
        // between reads instead of once per login time-out.
        if (auto failed = prepare_io_stream(*conn->stream, stop_, c_->io_read_slice, c_->commands->write_progress()))
            log::warn(kIoLoopLogTarget, fmt::format("failed to set {} on reconnect", failed->setting),
                      {{"error", Error::io(failed->error).display()}});
        auto login = log_in(*conn->stream, {c_->credentials, c_->read_timeout, stop_, {}});
        if (!login) {
            using Step = LoginFailure::Step;
            const LoginFailure& failure = login.error();
            // A rejection's reason names it; a login that got no answer names its server.
            last_failure_ = failure.step == Step::Rejected ? std::string()
                                                           : failure_text(login_failure_error(failure, conn->address));
            switch (failure.step) {
                case Step::Payload:
                    log::error(kIoLoopLogTarget, "credentials payload invalid; aborting reconnect",
                               {{"error", failure.error.display()}});
                    return End::GaveUp;
                case Step::Write:
                    if (failed_unless_stopped("failed to send credentials on reconnect",
                                              {{"error", failure.error.display()}}))
                        return End::Stopped;
                    return reason;
                case Step::Answer:
                    if (failed_unless_stopped("login failed on reconnect", {{"error", failure.error.display()}}))
                        return End::Stopped;
                    return reason;
                case Step::Rejected: break;
            }
            const R q = failure.reason;
            log::warn(kIoLoopLogTarget, "server rejected login on reconnect", {reason_field(q)});
            if (is_permanent(q)) {
                log::error(kIoLoopLogTarget,
                           "permanent login rejection on reconnect -- exiting I/O loop", {reason_field(q)});
                publish(control::Disconnected{q}, "ring full while publishing permanent-rejection Disconnected; dropped");
                give_up_reconnecting(shared_, *publisher_, q, attempt_);
                return End::ServerEnded;
            }
            return q;
        }
        std::string permissions = std::move(login->permissions);
        log::info(kIoLoopLogTarget, "re-authenticated on reconnect", {{"permissions", permissions}});
        c_->last_connected_addr->set(conn->address);
        c_->current_host = host_index(c_->hosts, conn->address);
        util::sync_point("kesta.reconnect_logged_in");

        // From here the connection is the session's. It starts on the set afresh: what was
        // queued for the old one goes (the replay sends it again), and the calls made from
        // now on are counted on this connection, which takes them at once. A stop that
        // came meanwhile ends the session on it, with its STOP and close.
        auto& set = *c_->subscriptions;
        std::optional<End> end;
        if (!set.next_connection(c_->owner, [&] { end = discard_queued_commands(); }))
            end = discard_queued_commands();
        if (end || stop_.requested())
            return Reconnection{std::move(conn->stream), nullptr, end.value_or(End::Stopped)};

        // Fresh before it counts as logged in, so that no reader of both sees the old one.
        shared_.last_event_ns.store(static_cast<std::int64_t>(unix_nanos_now()));
        shared_.authenticated.store(true);
        for (StreamControl& frame : login->kept)
            publish(std::move(frame), "ring full while publishing post-reconnect control frame; dropped");
        publish(control::LoginSuccess{std::move(permissions)}, "ring full while publishing post-reconnect LoginSuccess; dropped");
        return Reconnection{std::move(conn->stream), std::make_unique<SetReplay>(c_)};
    }

    // Empties the command queue without writing: subscriptions come back through the
    // lists. The end of the thread when a Shutdown command, a closed queue or the stop
    // says so.
    std::optional<End> discard_queued_commands() {
        while (true) {
            auto received = c_->commands->try_recv();
            if (!received.command) {
                if (received.closed) return End::SendersGone;
                break;
            }
            if (std::holds_alternative<io_command::Shutdown>(*received.command)) return End::Stopped;
        }
        if (stop_.requested()) return End::Stopped;
        return std::nullopt;
    }

    // A failure of the attempt: a warning, or DEBUG once the stop was asked (true then: the
    // caller ends the procedure).
    bool failed_unless_stopped(std::string message, std::vector<log::Field> fields) {
        const bool stopped = stop_.requested();
        log_io_failure(log::Level::Warn, stopped ? "the stop" : "", std::move(message), std::move(fields));
        return stopped;
    }

    void publish(StreamControl event, std::string_view ring_full_warning) {
        publish_control(*publisher_, shared_.dropped, std::move(event), ring_full_warning);
    }

    std::shared_ptr<ReconnectContext> c_;
    IoShared& shared_;
    // The session's stop, which every wait of a reconnect looks at.
    const util::Stop stop_;
    ReconnectDecider decider_;
    EventPublisher* publisher_ = nullptr;
    std::uint32_t attempt_ = 0;
    std::string last_failure_;  // the last attempt's, when no answer of the server named it
};

}  // namespace

std::function<Reconnection(R, std::optional<Clock::time_point>, EventPublisher&)> make_reconnect_procedure(
    std::shared_ptr<ReconnectContext> context) {
    auto procedure = std::make_shared<Procedure>(std::move(context));
    return [procedure](R reason, std::optional<Clock::time_point> connected_at, EventPublisher& publisher) {
        return procedure->run(reason, connected_at, publisher);
    };
}

}  // namespace corvexa::kesta
