#include "corvexa/client/live_session.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "corvexa/observability/metrics.hpp"

namespace corvexa::client {

namespace {

using kesta::StreamingClient;
using Restore = StreamingState::Restore;

Error start_stopped() { return Error::stream(StreamErrorKind::Disconnected, std::string(kesta::kStartStopped)); }

// Under `session_mu`.
Result<void> admitted_locked(StreamingState& state, const Admission& admit) {
    if (admit)
        if (auto ok = admit(); !ok) return ok;
    if (state.load_slot()->active()) return std::unexpected(session_already_started());
    return {};
}

// Sets `aside` aside for the next reconnect, unless the session of `generation` has been
// torn down since: a teardown forgets what was set aside, and that stands. The teardown
// steps the generation before it empties the set-aside under `restore_mu`, so either this
// sees the new generation or the teardown empties what this stored.
void set_aside(StreamingState& state, std::uint64_t generation, Restore aside) {
    std::lock_guard lk(state.restore_mu);
    if (state.generation.load() == generation) state.pending_restore = std::move(aside);
}

// The installed session's subscriptions, then those set aside that it does not hold; the
// set-aside is taken out.
Restore take_for_reconnect(StreamingState& state) {
    Restore out;
    {
        const auto slot = state.load_slot();
        if (const auto* client = slot->active()) {
            out.contracts = (*client)->active_subscriptions();
            out.full = (*client)->active_full_subscriptions();
        }
    }
    std::optional<Restore> aside;
    {
        std::lock_guard lk(state.restore_mu);
        aside = std::exchange(state.pending_restore, std::nullopt);
    }
    if (!aside) return out;
    const auto add_missing = [](auto& into, auto& from) {
        for (auto& entry : from)
            if (std::ranges::find(into, entry) == into.end()) into.push_back(std::move(entry));
    };
    add_missing(out.contracts, aside->contracts);
    add_missing(out.full, aside->full);
    return out;
}

// What a restore that dealt with its first `dealt` entries did not send.
Restore unsent(const ContractList& contracts, const FullList& full, std::size_t dealt) {
    const std::size_t from_contracts = std::min(dealt, contracts.size());
    const std::size_t from_full = std::min(dealt - from_contracts, full.size());
    return Restore{ContractList(contracts.begin() + static_cast<std::ptrdiff_t>(from_contracts), contracts.end()),
                   FullList(full.begin() + static_cast<std::ptrdiff_t>(from_full), full.end())};
}

Result<void> restore_on(StreamingState& state, const std::shared_ptr<StreamingClient>& session,
                        std::uint64_t generation, const ContractList& contracts, const FullList& full,
                        const util::Stop& stop) {
    std::size_t dealt = 0;
    auto failed = kesta::restore_subscriptions(
        contracts, full, session->replay_pace_ms(), session->replay_burst_size(),
        stop.also(session->shutdown_flag()),
        [&](kesta::protocol::SubscriptionKind k, const kesta::protocol::Contract& c) {
            return session->subscribe(kesta::protocol::ContractSubscription{c, k});
        },
        [&](kesta::protocol::FullSubscriptionKind k, kvbe::SecType s) {
            return session->subscribe(kesta::protocol::FullSubscription{k, s});
        },
        &dealt);
    if (!failed) {
        // Only a stop ends a restore early: what it did not send waits for the next reconnect.
        set_aside(state, generation, unsent(contracts, full, dealt));
        return std::unexpected(std::move(failed.error()));
    }
    if (failed->empty()) return {};
    return std::unexpected(kesta::partial_reconnect_error(*failed));
}

bool same_subscription(const kesta::protocol::Subscription& sub, const ContractList::value_type& entry) {
    const auto* c = std::get_if<kesta::protocol::ContractSubscription>(&sub);
    return c != nullptr && c->kind == entry.first && c->contract == entry.second;
}

bool same_subscription(const kesta::protocol::Subscription& sub, const FullList::value_type& entry) {
    const auto* f = std::get_if<kesta::protocol::FullSubscription>(&sub);
    return f != nullptr && kesta::protocol::per_contract_kind(f->kind) == entry.first && f->sec_type == entry.second;
}

}  // namespace

Error session_already_started() {
    return Error::stream(StreamErrorKind::ConnectionRefused, "streaming already started");
}

Error session_not_started() {
    return Error::stream(StreamErrorKind::Disconnected, "streaming not started -- call start_streaming() first");
}

Error reader_reconnect_refused() { return Error::stream(StreamErrorKind::ConnectionRefused, kReaderReconnect); }

bool reader_installed(StreamingState& state) {
    std::lock_guard lk(state.session_mu);
    const auto* running = std::get_if<DispatcherSession::Running>(&state.session.v);
    return running != nullptr && !running->tracks_drain;
}

StartBegun begin_session_start(StreamingState& state) {
    std::stop_token stop = state.begin_start();
    return StartBegun{std::move(stop), state.generation.load()};
}

Result<std::shared_ptr<StreamingClient>> start_session(StreamingState& state, const SessionInputs& inputs,
                                                       SessionKind kind, const util::Stop& stop,
                                                       const StartBegun& begun, const Admission& admit) {
    {
        std::lock_guard lk(state.session_mu);
        if (auto ok = admitted_locked(state, admit); !ok) return std::unexpected(std::move(ok.error()));
    }
    // The connect and login hold no lock: a stop requests the start's stop and goes on to
    // the teardown, which steps the generation this install looks at.
    const util::Stop watched = stop.also(begun.stop);
    auto built =
        kesta::StreamingClientBuilder::from_config(inputs.credentials, inputs.streaming, inputs.reconnect).build(watched);
    if (!built) return std::unexpected(kesta::to_error(std::move(built.error())));
    std::shared_ptr<StreamingClient> client = std::move(*built);
    Result<void> installed = [&]() -> Result<void> {
        std::lock_guard lk(state.session_mu);
        if (auto ok = admitted_locked(state, admit); !ok) return ok;
        if (watched.requested() || state.generation.load() != begun.generation) return std::unexpected(start_stopped());
        auto spawned = state.install_session_locked(client, kind.names, kind.body(client), !kind.reader,
                                                    std::move(kind.on_stall));
        if (!spawned)
            return std::unexpected(Error::stream(StreamErrorKind::ConnectionRefused,
                                                 "failed to spawn streaming dispatcher thread: " + spawned.error()));
        return {};
    }();
    if (!installed) {
        client->shutdown();
        return std::unexpected(std::move(installed.error()));
    }
    return client;
}

Result<void> reconnect_session(StreamingState& state, const SessionInputs& inputs, SessionKind kind, util::Stop stop,
                               FailedStart failed_start, const Admission& admit,
                               const std::function<void()>& on_left_detached) {
    metrics::counter_add("corvexa.kesta.reconnects");
    // The new session's start is begun first: a stop that comes while the old session is
    // torn down ends the start that follows, where one begun only after the teardown would
    // have missed it. The teardown is the reconnect's own, by the generation it found, so
    // it requests no start's stop.
    const StartBegun begun = begin_session_start(state);
    if (reader_installed(state)) return std::unexpected(reader_reconnect_refused());
    Restore carried = take_for_reconnect(state);
    if (auto t = state.extract_for_teardown_locked(begun.generation);
        t && !state.run_teardown(std::move(*t)) && on_left_detached)
        on_left_detached();
    const StartBegun fresh{begun.stop, state.generation.load()};
    auto started = start_session(state, inputs, std::move(kind), stop, fresh, admit);
    if (!started) {
        if (failed_start == FailedStart::SetAside) set_aside(state, fresh.generation, std::move(carried));
        return std::unexpected(std::move(started.error()));
    }
    return restore_on(state, *started, fresh.generation, carried.contracts, carried.full, stop.also(begun.stop));
}

Result<void> restore_session(StreamingState& state, const ContractList& contracts, const FullList& full,
                             const util::Stop& stop) {
    // The session is held, so that its teardown ends the restore through its shutdown
    // flag; the slot's copy is let go of at once, since a teardown waits for every copy.
    const std::uint64_t generation = state.generation.load();
    const std::shared_ptr<StreamingClient> session = [&]() -> std::shared_ptr<StreamingClient> {
        const auto slot = state.load_slot();
        const auto* active = slot->active();
        return active ? *active : nullptr;
    }();
    if (!session) return std::unexpected(session_not_started());
    return restore_on(state, session, generation, contracts, full, stop);
}

Result<void> send_subscription(StreamingState& state, StreamingClient& session,
                               const kesta::protocol::Subscription& sub, bool unsubscribe) {
    Result<void> sent = unsubscribe ? session.unsubscribe(sub) : session.subscribe(sub);
    if (sent && unsubscribe) {
        std::lock_guard lk(state.restore_mu);
        if (auto& aside = state.pending_restore) {
            std::erase_if(aside->contracts, [&](const auto& e) { return same_subscription(sub, e); });
            std::erase_if(aside->full, [&](const auto& e) { return same_subscription(sub, e); });
        }
    }
    return sent;
}

}  // namespace corvexa::client
