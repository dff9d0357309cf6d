#pragma once
// The reconnect procedure of the io thread: whether and when to reconnect after a drop
// (by policy and by the class of the disconnect reason), the new connection and login,
// and the replay of every tracked subscription in paced bursts.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "corvexa/auth/credentials.hpp"
#include "corvexa/config/environment.hpp"
#include "corvexa/config/reconnect.hpp"
#include "corvexa/kesta/connection.hpp"
#include "corvexa/kesta/io_loop.hpp"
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

// The pacing of a restore, one rule for both roads that restore a session's subscriptions
// (the io thread's replay after a drop and the restore after a user's reconnect()): the
// entries go in bursts of `burst` (0 behaves as 1), and each burst is followed by a pause of
// 0.8 to 1.2 times `pace` (none for a pace of 0), slept in util::kStopSlice slices, which a
// stop ends. One pacer per restore.
class BurstPacer {
public:
    BurstPacer(Duration pace, std::uint32_t burst) noexcept : pace_(pace), burst_(burst == 0 ? 1 : burst) {}
    // Counts one entry sent: true when it completes a burst, which the caller then pauses
    // after (a road that buffers its writes sends the burst first).
    bool burst_done() noexcept;
    // The pause after a burst; false when `stop` was seen requested, before it or during it.
    bool pause(const util::Stop& stop) const;
    // One entry sent, on a road that buffers nothing: the pause when that completes a
    // burst. False once `stop` is requested.
    bool sent(const util::Stop& stop) { return burst_done() ? pause(stop) : !stop.requested(); }

private:
    Duration pace_;
    std::uint32_t burst_;
    std::uint32_t in_burst_ = 0;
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

// The io loop's reconnect hand-over over this context: runs decisions and attempts until
// one succeeds (returning the new logged-in stream, subscriptions replayed) or the thread
// is to end (returning null).
std::function<std::unique_ptr<ByteStream>(kvbe::RemoveReason, std::optional<std::chrono::steady_clock::time_point>,
                                          EventPublisher&)>
make_reconnect_procedure(std::shared_ptr<ReconnectContext> context);

// A pause drawn uniformly between 0.8 and 1.2 times `pace`.
Duration jittered_pause(Duration pace) noexcept;

// Sleeps until `d` has passed, in slices of at most util::kStopSlice; false when `stop`
// was seen requested (checked before the first slice and after each).
bool sleep_unless_stopped(Duration d, const util::Stop& stop);

}  // namespace corvexa::kesta
