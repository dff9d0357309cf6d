#include "corvexa/client/streaming_state.hpp"

#include <chrono>

#include "corvexa/observability/log.hpp"
#include "corvexa/util/named_thread.hpp"

namespace corvexa::client {

namespace {

constexpr std::string_view kTarget = "corvexa::client";
using Clock = std::chrono::steady_clock;

std::uint64_t minus_floor0(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

}  // namespace

StreamingState::StreamingState() : slot_(std::make_shared<const StreamingSlot>()) {}

void StreamingState::store_slot_locked(StreamingSlot value) {
    auto old = slot_.exchange(std::make_shared<const StreamingSlot>(std::move(value)));
    // Readers hold their copy only for the length of one call.
    while (old.use_count() > 1) std::this_thread::yield();
}

std::optional<Teardown> StreamingState::extract_for_teardown_locked(std::optional<std::uint64_t> expected_generation) {
    std::lock_guard session_lock(session_mu);
    if (expected_generation && *expected_generation != generation.load()) return std::nullopt;
    generation.fetch_add(1);
    {
        std::lock_guard restore_lock(restore_mu);
        pending_restore.reset();
    }
    const auto* running = std::get_if<DispatcherSession::Running>(&session.v);
    const bool tracks_drain = running != nullptr && running->tracks_drain;

    Teardown out;
    auto old = slot_.exchange(std::make_shared<const StreamingSlot>(StreamingSlot{StreamingSlot::State::Stopped, nullptr}));
    while (old.use_count() > 1) std::this_thread::yield();
    std::shared_ptr<kesta::StreamingClient> client = old->state == StreamingSlot::State::Active ? old->client : nullptr;
    old.reset();
    if (client) {
        if (tracks_drain) {
            std::lock_guard drainers_lock(drainers_mu);
            drainers.push_back(client->joined_flag());
        }
        out.panic_count_at_extract = client->panic_count();
        out.dropped_count_at_extract = client->dropped_count();
        carried_panic_count.fetch_add(out.panic_count_at_extract);
        carried_dropped_count.fetch_add(out.dropped_count_at_extract);
        out.client = std::move(client);
    }
    out.session = std::exchange(session, DispatcherSession{DispatcherSession::Idle{}});
    return out;
}

void StreamingState::run_teardown(Teardown teardown) {
    bool on_io_thread = false;
    if (teardown.client) {
        teardown.client->shutdown();
        on_io_thread = teardown.client->on_io_thread();
    }
    if (auto* running = std::get_if<DispatcherSession::Running>(&teardown.session.v)) {
        const bool on_dispatcher = running->handle.get_id() == std::this_thread::get_id();
        if (on_io_thread || on_dispatcher) {
            if (running->handle.joinable()) running->handle.detach();
        } else {
            const auto start = Clock::now();
            while (!(running->finished && running->finished->load())) {
                if (Clock::now() - start >= std::chrono::milliseconds(250)) {
                    if (running->on_stall) std::exchange(running->on_stall, nullptr)();
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (running->handle.joinable()) running->handle.join();
        }
    }
    if (teardown.client) {
        carried_panic_count.fetch_add(minus_floor0(teardown.client->panic_count(), teardown.panic_count_at_extract));
        carried_dropped_count.fetch_add(
            minus_floor0(teardown.client->dropped_count(), teardown.dropped_count_at_extract));
        teardown.client.reset();
    }
}

void StreamingState::quiesce_detached(const std::shared_ptr<StreamingState>& state) {
    const auto teardown = [](const std::shared_ptr<StreamingState>& s) {
        if (auto t = s->extract_for_teardown_locked(std::nullopt)) s->run_teardown(std::move(*t));
    };
    try {
        util::spawn_named("corvexa-client-drop-detach", [held = state, teardown]() mutable {
            teardown(held);
            held.reset();
        }).detach();
    } catch (const std::system_error& e) {
        log::warn(kTarget, "failed to spawn corvexa-client-drop-detach; running teardown inline",
                  {{"error", std::string(e.what())}});
        teardown(state);
    }
}

bool StreamingState::await_drain(Duration timeout) {
    const auto now = Clock::now();
    const auto room = Clock::time_point::max() - now;
    const auto span = timeout.to_chrono();
    const std::optional<Clock::time_point> deadline =
        span >= room ? std::nullopt : std::optional(now + std::chrono::duration_cast<Clock::duration>(span));
    while (true) {
        bool empty;
        {
            std::lock_guard lk(drainers_mu);
            std::erase_if(drainers, [](const auto& flag) { return flag->load(); });
            empty = drainers.empty();
        }
        if (empty) return true;
        if (deadline && Clock::now() >= *deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::string_view tier_label(std::int32_t tier) noexcept {
    switch (tier) {
        case 0: return "Free";
        case 1: return "Value";
        case 2: return "Standard";
        case 3: return "Pro";
        default: return "Unknown";
    }
}

std::string panic_reason(const std::exception_ptr& payload) {
    try {
        if (payload) std::rethrow_exception(payload);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return s ? std::string(s) : std::string("dispatcher panicked with non-string payload");
    } catch (...) {
    }
    return "dispatcher panicked with non-string payload";
}

void record_dispatcher_failed_if_current(StreamingState& state, std::string reason) {
    std::lock_guard lk(state.session_mu);
    const auto* running = std::get_if<DispatcherSession::Running>(&state.session.v);
    if (running == nullptr || running->handle.get_id() != std::this_thread::get_id()) return;
    // The dispatcher is this very thread: its handle is released without a join.
    auto old = std::exchange(state.session, DispatcherSession{DispatcherSession::Failed{std::move(reason)}});
    if (auto* r = std::get_if<DispatcherSession::Running>(&old.v); r && r->handle.joinable()) r->handle.detach();
}

}  // namespace corvexa::client
