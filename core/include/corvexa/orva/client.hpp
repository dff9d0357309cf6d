#pragma once
// The core historical client: the validated configuration, the login session, the pool
// of HTTP/2 channels, the request semaphore that bounds concurrent requests, and the
// parts of QueryInfo every request message carries. It exists only fully connected.
//
// The client is shared read-only by any number of tasks; the semaphore, the pool's
// counters and the session's lock carry all shared state. Requests borrow the client
// (it must outlive them); buffered band tasks carry a ShardDispatch instead, which
// shares ownership of what they use.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "corvexa/auth/auvrel.hpp"
#include "corvexa/auth/credentials.hpp"
#include "corvexa/auth/session.hpp"
#include "corvexa/config/direct_config.hpp"
#include "corvexa/error.hpp"
#include "corvexa/grpc/pool.hpp"
#include "corvexa/orva/client/delivery_scope.hpp"
#include "corvexa/orva/client/shard_dispatch.hpp"
#include "corvexa/orva/proto/messages.hpp"
#include "corvexa/orva/shard/plan.hpp"
#include "corvexa/util/async.hpp"
#include "corvexa/util/semaphore.hpp"
#include "corvexa/version.hpp"

namespace corvexa::orva {

inline constexpr std::string_view kClientVersion = kVersion;
inline constexpr std::string_view kClientLogTarget = "corvexa::orva::client";

// Settings of a connect that only code can give (never the environment): the login's
// extra trust anchors and limits, so tests can reach a local login server.
struct ConnectOptions {
    auth::auvrel::LoginOptions login;
};

// Channels and request permits of one client: the configured max_concurrent_requests
// (0 counts as 1), else the account tier's limit, else 4 without an account record.
std::size_t effective_pool_size(const config::DirectConfig& config, const auth::AuthResponse& login);

using RequestPermit = util::SemaphorePermit;

// The account's subscription tier per asset class from the login answer: 0 to 3, or -1
// when the answer carried no such tier (or no account record at all).
struct TierCodes {
    int stock = -1;
    int options = -1;
    int indices = -1;
    int interest_rate = -1;

    static TierCodes from(const std::optional<auth::AuthUser>& user);
};

class MarketDataClient {
public:
    // Validates the configuration, logs in, opens the channel pool (one channel after
    // another, each under the connect timeout) and creates the request semaphore. Band
    // tasks of sharded pulls are spawned on `executor`. The first failure is returned and
    // nothing is kept.
    static util::Task<MarketDataClient> connect(util::Executor executor, const auth::Credentials& credentials,
                                                config::DirectConfig config, ConnectOptions options = {});

    // QueryInfo for one attempt: the session UUID, {"client": "terminal"}, the client
    // type, an empty field 4 and the library version.
    proto::QueryInfo build_query_info(std::string session_uuid) const;
    // A channel for one attempt, its in-flight count raised until the lease is dropped.
    grpc::PooledChannel channel() const { return pool_.next(); }
    // What a buffered band task of the pull `pull` needs, without borrowing the client:
    // the pull's last failure and its stop among it.
    ShardDispatch shard_dispatch(const RequestContext& pull) const;

    // The identity of the request semaphore, as delivery scopes record it.
    std::uintptr_t semaphore_identity() const noexcept {
        return reinterpret_cast<std::uintptr_t>(request_semaphore_.get());
    }
    // Whether `scope` holds one of this client's delivery handlers.
    bool in_delivery_handler(const DeliveryScope& scope) const noexcept { return scope.contains(semaphore_identity()); }

    // One request permit. Inside this client's own delivery handler it never waits: a
    // permit is taken only if one is free, else Error::HandlerReentrancy.
    util::Task<RequestPermit> acquire_request_permit(const DeliveryScope& scope) const;

    // The current session UUID, reflecting any refresh.
    util::Task<std::string> session_uuid() const;

    // The planner's view of this client for a request issued within `scope`.
    shard::PlanContext plan_context(const DeliveryScope& scope) const;

    // The deadline of one request: its own timeout (zero: none), else the configured
    // request_timeout_secs (zero: 300 s).
    std::optional<Duration> request_deadline(std::optional<Duration> own) const;

    const config::DirectConfig& config() const noexcept { return config_; }
    const auth::SessionToken& session() const noexcept { return session_; }
    const grpc::ChannelPool& pool() const noexcept { return pool_; }
    const util::Semaphore& request_semaphore() const noexcept { return *request_semaphore_; }
    const util::Executor& executor() const noexcept { return executor_; }
    const TierCodes& tier_codes() const noexcept { return tiers_; }

private:
    MarketDataClient(auth::SessionToken session, grpc::ChannelPool pool, config::DirectConfig config,
                     std::string client_type, std::shared_ptr<util::Semaphore> semaphore,
                     auth::Credentials credentials, util::Executor executor, TierCodes tiers);

    // Released in this order.
    auth::SessionToken session_;
    grpc::ChannelPool pool_;
    config::DirectConfig config_;
    std::unordered_map<std::string, std::string> query_map_;
    std::string client_type_;
    std::shared_ptr<util::Semaphore> request_semaphore_;
    auth::Credentials credentials_;
    util::Executor executor_;
    TierCodes tiers_;
};

}  // namespace corvexa::orva
