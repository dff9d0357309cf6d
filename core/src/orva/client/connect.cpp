// Connecting the historical client: validate, log in, open the channels one after
// another, create the request semaphore.
#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include <limits>
#include <utility>
#include <vector>

#include "corvexa/observability/exporter.hpp"
#include "corvexa/observability/log.hpp"
#include "corvexa/orva/client.hpp"
#include "corvexa/orva/stream/decode_pool.hpp"
#include "corvexa/util/text.hpp"
#include "corvexa/util/timeout.hpp"

namespace corvexa::orva {

namespace {

struct ChannelSettings {
    std::string host;
    std::uint16_t port = 0;
    bool tls = true;
    Duration connect_timeout;
    std::uint64_t connect_timeout_secs = 0;
    std::uint64_t max_message_size = 0;
    grpc::ChannelTuning tuning;
};

ChannelSettings channel_settings(const config::DirectConfig& c) {
    const config::MarketDataConfig& md = c.market_data;
    return ChannelSettings{md.host,
                           md.port,
                           md.tls,
                           Duration::from_secs(md.connect_timeout_secs),
                           md.connect_timeout_secs,
                           md.max_message_size,
                           grpc::ChannelTuning::from_config(md)};
}

// A channel's failure as connect reports it: a transport error names the channel.
Error channel_failure(std::size_t index, grpc::ChannelError e) {
    Error out = Error::from(std::move(e));
    if (auto* t = out.get_if<Error::Transport>()) t->message = fmt::format("channel {}: {}", index, t->message);
    return out;
}

// Opens channel after channel, each raced against its own connect timeout. On failure
// the channels opened so far are released before the error is returned.
util::Task<std::vector<grpc::Channel>> open_channel_pool(util::Executor ex, const ChannelSettings& s,
                                                         grpc::TlsConfigPtr tls, std::size_t n) {
    std::vector<grpc::Channel> channels;
    channels.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::optional<grpc::ChannelError> failure;
        auto body = [](util::Executor ex, ChannelSettings s, grpc::TlsConfigPtr tls,
                       std::optional<grpc::ChannelError>& failure) -> util::Task<grpc::Channel> {
            // The race below decides the connect timeout; the channel's own bound (also
            // used when it reconnects later) stays a second behind so it never wins it.
            s.connect_timeout = Duration::from_secs(s.connect_timeout_secs + 1);
            auto connecting = tls ? grpc::Channel::connect_tls_tuned(ex, s.host, s.port, std::move(tls), s.tuning,
                                                                     s.connect_timeout, s.max_message_size)
                                  : grpc::Channel::connect_h2c_tuned(ex, s.host, s.port, s.tuning, s.connect_timeout,
                                                                     s.max_message_size);
            auto opened = co_await std::move(connecting);
            if (!opened) {
                failure = std::move(opened.error());
                co_return fail(Error::config_internal("channel connect failed"));  // `failure` has the cause
            }
            co_return std::move(*opened);
        }(ex, s, tls, failure);
        auto timed = util::with_timeout(s.connect_timeout, std::move(body));
        Result<grpc::Channel> ch = co_await std::move(timed);
        if (!ch) {
            // A connect abandoned at the timeout may still have reported its own failure.
            if (ch.error().is<Error::Timeout>())
                co_return fail(Error::Transport{
                    TransportErrorKind::ConnectionClosed,
                    fmt::format("{} connect to {}:{} timed out after {}s", s.tls ? "tls" : "h2c", s.host, s.port,
                                s.connect_timeout_secs)});
            if (failure) co_return fail(channel_failure(i, std::move(*failure)));
            co_return fail(std::move(ch.error()));
        }
        channels.push_back(std::move(*ch));
    }
    co_return channels;
}

}  // namespace

std::size_t effective_pool_size(const config::DirectConfig& config, const auth::AuthResponse& login) {
    return auth::request_concurrency(config.market_data.max_concurrent_requests, login.user);
}

MarketDataClient::MarketDataClient(auth::SessionToken session, grpc::ChannelPool pool, config::DirectConfig config,
                                   std::string client_type, std::shared_ptr<util::Semaphore> semaphore,
                                   auth::Credentials credentials, util::Executor executor, TierCodes tiers)
    : session_(std::move(session)),
      pool_(std::move(pool)),
      config_(std::move(config)),
      query_map_{{"client", "terminal"}},
      client_type_(std::move(client_type)),
      request_semaphore_(std::move(semaphore)),
      credentials_(std::move(credentials)),
      executor_(std::move(executor)),
      tiers_(tiers) {
    stream::start_decode_pool();
}

TierCodes TierCodes::from(const std::optional<auth::AuthUser>& user) {
    const auto code = [](const std::optional<std::int32_t>& v) { return v && *v >= 0 && *v <= 3 ? int(*v) : -1; };
    if (!user) return {};
    return {code(user->stock_subscription), code(user->options_subscription), code(user->indices_subscription),
            code(user->interest_rate_subscription)};
}

util::Task<MarketDataClient> MarketDataClient::connect(util::Executor executor, const auth::Credentials& credentials,
                                                       config::DirectConfig raw, ConnectOptions options) {
    Result<config::DirectConfig> validated = std::move(raw).validate();
    if (!validated) co_return fail(std::move(validated.error()));
    config::DirectConfig config = std::move(*validated);
    if (auto exporter = observability::try_install_exporter(config.metrics_port); !exporter)
        co_return fail(std::move(exporter.error()));

    log::info(kClientLogTarget, "authenticating with Auvrel API");
    log::trace(kClientLogTarget, "Auvrel auth URL", {{"auvrel_url", text::redacted_url(config.auth.auvrel_url)}});
    auto logging_in = auth::auvrel::authenticate_at(config.auth.auvrel_url, config.auth.terminal_key, credentials,
                                                    config.market_data_environment, options.login);
    Result<auth::AuthResponse> login = co_await std::move(logging_in);
    if (!login) co_return fail(std::move(login.error()));

    // The stock tier as received: "None" when the answer carries none.
    log::FieldValue stock_tier = std::string("None");
    if (login->user && login->user->stock_subscription) stock_tier = std::int64_t{*login->user->stock_subscription};
    log::debug(kClientLogTarget, "session established (session_id redacted)", {{"stock_tier", std::move(stock_tier)}});

    const ChannelSettings settings = channel_settings(config);
    log::debug(kClientLogTarget, "connecting to ORVA",
               {{"host", settings.host}, {"port", std::uint64_t{settings.port}}, {"tls", settings.tls}});
    const std::size_t n = effective_pool_size(config, *login);

    grpc::TlsConfigPtr tls;
    if (settings.tls) {
        Result<grpc::TlsConfigPtr> built = grpc::build_tls_config(config.market_data.extra_ca_pem);
        if (!built) co_return fail(std::move(built.error()));
        tls = std::move(*built);
    }
    auto opening = open_channel_pool(executor, settings, std::move(tls), n);
    Result<std::vector<grpc::Channel>> channels = co_await std::move(opening);
    if (!channels) co_return fail(std::move(channels.error()));
    grpc::ChannelPool pool = grpc::ChannelPool::from_channels(std::move(*channels));
    log::info(kClientLogTarget, fmt::format("ORVA channel pool connected ({} h2 connections)", n),
              {{"pool_size", std::uint64_t{n}}});

    auto semaphore = std::make_shared<util::Semaphore>(n);
    log::debug(kClientLogTarget, "request semaphore initialized", {{"pool_size", std::uint64_t{n}}});

    auth::SessionToken session(std::move(login->session_id), config.auth.auvrel_url, config.auth.terminal_key,
                               config.market_data_environment, credentials, options.login);
    std::string client_type = config.auth.client_type;
    const TierCodes tiers = TierCodes::from(login->user);
    co_return MarketDataClient(std::move(session), std::move(pool), std::move(config), std::move(client_type),
                               std::move(semaphore), credentials, std::move(executor), tiers);
}

proto::QueryInfo MarketDataClient::build_query_info(std::string session_uuid) const {
    proto::QueryInfo q;
    q.auth_token = proto::AuthToken{std::move(session_uuid)};
    q.client_properties = query_map_;
    q.client_type = client_type_;
    q.client_version = std::string(kClientVersion);
    return q;
}

ShardDispatch MarketDataClient::shard_dispatch(const RequestContext& pull) const {
    return ShardDispatch{build_query_info(std::string()), config_.retry, request_semaphore_, session_, pool_,
                         pull.last_failure, pull.stop};
}

util::Task<RequestPermit> MarketDataClient::acquire_request_permit(const DeliveryScope& scope) const {
    if (in_delivery_handler(scope)) {
        std::optional<RequestPermit> now = request_semaphore_->try_acquire();
        if (!now) co_return fail(Error::HandlerReentrancy{});
        co_return std::move(*now);
    }
    auto waiting = request_semaphore_->acquire();
    co_return co_await std::move(waiting);
}

util::Task<std::string> MarketDataClient::session_uuid() const {
    auto reading = session_.current_uuid();
    Result<util::SecretString> id = co_await std::move(reading);
    if (!id) co_return fail(std::move(id.error()));
    co_return std::string(id->view());
}

shard::PlanContext MarketDataClient::plan_context(const DeliveryScope& scope) const {
    return shard::PlanContext{config_.market_data.bulk_fetch, config_.market_data.shard_concurrency, pool_.size(),
                              in_delivery_handler(scope)};
}

std::optional<Duration> MarketDataClient::request_deadline(std::optional<Duration> own) const {
    if (own) {
        if (own->is_zero()) return std::nullopt;
        return own;
    }
    const std::uint64_t secs = config_.market_data.request_timeout_secs;
    return Duration::from_secs(secs == 0 ? 300 : secs);
}

}  // namespace corvexa::orva
