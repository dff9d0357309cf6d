#pragma once
// The reconnect procedure of the io thread: whether and when to reconnect after a drop
// (by policy and by the class of the disconnect reason), the new connection and login,
// and the walk of every tracked subscription that the io loop replays in paced bursts.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "corvexa/auth/credentials.hpp"
#include "corvexa/config/environment.hpp"
#include "corvexa/config/reconnect.hpp"
#include "corvexa/kesta/connection.hpp"
#include "corvexa/kesta/io_loop.hpp"
#include "corvexa/kesta/pacing.hpp"
#include "corvexa/kesta/tracking.hpp"
#include "corvexa/util/library_mutex.hpp"
#include "corvexa/util/stop.hpp"

namespace corvexa::kesta {

enum class ReconnectAttemptClass : std::uint8_t { Transient, RateLimited, ServerRestart };
std::string_view debug_name(ReconnectAttemptClass c) noexcept;  // the variant's name

// RateLimited for TooManyRequests, ServerRestart for ServerRestarting, Transient for
// every other reason (permanent ones are filtered out before).
ReconnectAttemptClass reconnect_class(kvbe::RemoveReason reason) noexcept;

// The index of the first host whose "host:port" equals `addr`; none when no host does.
std::optional<std::size_t> host_index(const config::HostList& hosts, std::string_view addr);

// The "host:port" of the current connection, replaced after every reconnect.
struct AddressCell {
    mutable util::Mutex mu;
    std::string address;
    std::string get() const {
        std::lock_guard lk(mu);
        return address;
    }
    void set(std::string a) {
        std::lock_guard lk(mu);
        address = std::move(a);
    }
};

// The decision part of the procedure (which delay, or give up), kept apart from the
// waiting so it can be driven with chosen instants. Counters and the episode survive a
// successful reconnect; only a connection that stayed up for the stable window resets
// them, at its own drop.
class ReconnectDecider {
public:
    using Clock = std::chrono::steady_clock;
    struct Wait {
        Duration delay;
        std::uint32_t attempt;
    };
    struct GiveUp {
        std::uint32_t attempts;
    };
    using Decision = std::variant<Wait, GiveUp>;

    explicit ReconnectDecider(const config::ReconnectConfig& settings) : settings_(settings) {}

    // The automatic policy's decision for a drop with `reason` (not permanent). Logs the
    // give-up lines. `current_host` becomes the preferred host at a stable reset.
    Decision decide_auto(kvbe::RemoveReason reason, std::optional<Clock::time_point> connected_at,
                         std::optional<std::size_t> current_host, Clock::time_point now);
    // The custom policy's bookkeeping before its callback is asked: the attempt number.
    std::uint32_t next_custom_attempt(std::optional<Clock::time_point> connected_at, Clock::time_point now);

    std::optional<std::size_t> preferred_host() const noexcept { return preferred_host_; }
    std::uint32_t attempts(ReconnectAttemptClass c) const noexcept { return counters_[static_cast<int>(c)]; }

private:
    Duration class_delay(ReconnectAttemptClass c, std::uint32_t n, Clock::time_point now) const;

    config::ReconnectConfig settings_;
    std::uint32_t counters_[3] = {0, 0, 0};
    std::optional<Clock::time_point> episode_start_;
    std::optional<std::size_t> preferred_host_;
};

// Everything the procedure needs, owned by the io thread's reconnect callback.
struct ReconnectContext {
    config::HostList hosts;
    config::ReconnectConfig settings;
    auth::Credentials credentials;
    std::shared_ptr<const PinnedVerifier> verifier;
    Duration connect_timeout = Duration::from_millis(2000);
    Duration read_timeout = Duration::from_millis(10000);
    Duration io_read_slice = Duration::from_millis(25);
    KeepaliveSettings keepalive;
    std::shared_ptr<IoShared> shared;
    // What the session's user holds, which the replay walks; `owner` is the session.
    std::shared_ptr<SubscriptionSet> subscriptions;
    SubscriptionSet::Owner owner = nullptr;
    std::shared_ptr<IoCommandQueue> commands;
    std::shared_ptr<AddressCell> last_connected_addr;
    std::optional<std::size_t> current_host;  // of the connection made at start
    // A custom policy's delays are capped here (the longest configurable wait).
    static constexpr Duration kMaxCustomDelay = Duration::from_secs(3600);
};

// What prepare_io_stream could not set ("read timeout", "write timeout"), and why.
struct IoStreamSetupFailure {
    std::string_view setting;
    IoError error;
};

// The one step that makes a connection's stream the io thread's, for the first login and
// each reconnect's alike: its reads time out after `slice`, so that the thread looks at
// its stop between them, its writes wait in the same slices and end at `stop`, so that a
// server that stops reading cannot hold a stop, and what the server takes of them is
// reported to the command queue's stall bound (`write_progress`). The first setting that
// failed, if one did (the rest are then not set).
std::optional<IoStreamSetupFailure> prepare_io_stream(TlsStream& stream, util::Stop stop, Duration slice,
                                                      std::atomic<std::int64_t>& write_progress);

// The io loop's reconnect hand-over over this context: runs decisions and attempts until
// one succeeds or the thread is to end (the loop's end, handed back as its cause; a stop
// right after a login hands back that connection too). A success is the new logged-in
// connection, the session authenticated again and its login's events published, with the
// replay of every subscription the set holds, which the loop sends while it reads; the
// replay's end publishes Reconnected.
std::function<Reconnection(kvbe::RemoveReason, std::optional<std::chrono::steady_clock::time_point>, EventPublisher&)>
make_reconnect_procedure(std::shared_ptr<ReconnectContext> context);

}  // namespace corvexa::kesta
