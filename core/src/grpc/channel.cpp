#include "corvexa/grpc/channel.hpp"

#include <asio/ip/address.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <fmt/format.h>
#include <mutex>

#include "corvexa/config/market_data.hpp"
#include "corvexa/grpc/classify.hpp"
#include "corvexa/util/int128.hpp"
#include "corvexa/util/library_mutex.hpp"
#include "grpc/call_state.hpp"
#include "grpc/connection.hpp"
#include "grpc/stream_impl.hpp"

namespace corvexa::grpc {

namespace {

bool is_ipv6_literal(std::string_view host) {
    asio::error_code ec;
    auto a = asio::ip::make_address(std::string(host), ec);
    return !ec && a.is_v6();
}

// RFC 3986 reg-name characters (unreserved, sub-delims, percent-encoded).
bool is_reg_name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

std::optional<std::string> parse_path(std::string_view path) {
    if (path.empty() || path.front() != '/') return "path must begin with '/'";
    for (char c : path) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b >= 0x7f || c == '#') return fmt::format("invalid character {:?} in path", c);
    }
    return std::nullopt;
}

}  // namespace

ChannelTuning ChannelTuning::from_config(const config::MarketDataConfig& md) {
    auto window = [](std::uint64_t kb) -> std::uint32_t {
        const u128 bytes = static_cast<u128>(kb) * 1024;
        return bytes > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(bytes);
    };
    return ChannelTuning{Duration::from_secs(std::max<std::uint64_t>(md.keepalive_interval_secs, 1)),
                         Duration::from_secs(std::max<std::uint64_t>(md.keepalive_timeout_secs, 1)),
                         window(md.stream_window_size_kb), window(md.connection_window_size_kb)};
}

std::string endpoint_uri(std::string_view host, std::uint16_t port, bool tls) {
    const bool bracket = is_ipv6_literal(host);
    return fmt::format("{}://{}{}{}:{}", tls ? "https" : "http", bracket ? "[" : "", host, bracket ? "]" : "", port);
}

ChannelResult<Endpoint> build_endpoint(std::string_view uri, const ChannelTuning& tuning,
                                       std::optional<Duration> connect_timeout) {
    auto invalid = [&] { return std::unexpected(ChannelError{ChannelError::InvalidMethodPath{std::string(uri), "invalid URI"}}); };
    const auto sep = uri.find("://");
    if (sep == std::string_view::npos || sep == 0) return invalid();
    const std::string_view scheme = uri.substr(0, sep);
    for (char c : scheme)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return invalid();
    std::string_view authority = uri.substr(sep + 3);
    if (const auto slash = authority.find('/'); slash != std::string_view::npos) {
        if (authority.substr(slash) != "/") return invalid();
        authority = authority.substr(0, slash);
    }
    std::string_view host = authority, port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos || !is_ipv6_literal(authority.substr(1, close - 1))) return invalid();
        host = authority.substr(0, close + 1);
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return invalid();
            port = rest.substr(1);
        }
    } else {
        const auto colon = authority.find(':');
        if (colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
        }
        if (host.empty()) return invalid();
        for (char c : host)
            if (!is_reg_name_char(c)) return invalid();
    }
    for (char c : port)
        if (c < '0' || c > '9') return invalid();
    Endpoint ep;
    ep.uri = std::string(uri);
    ep.scheme = std::string(scheme);
    ep.authority = std::string(authority);
    ep.user_agent = std::string(kUserAgent);
    ep.tuning = tuning;
    ep.connect_timeout = connect_timeout;
    return ep;
}

struct Channel::Impl {
    asio::any_io_executor ex;
    Options options;
    Endpoint endpoint;
    InFlightCounter in_flight = std::make_shared<std::atomic<std::uint64_t>>(0);
    util::Mutex mu;
    std::shared_ptr<detail::ConnectionRef> conn;

    detail::ConnectParams params() const {
        std::string host = options.host;
        if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        return detail::ConnectParams{std::move(host), options.port, options.tls, endpoint, options.seam};
    }

    // The live connection, or a new one when the last was lost. Concurrent callers may
    // both reconnect; the first to finish installs its connection and the other uses it.
    asio::awaitable<std::expected<std::shared_ptr<detail::ConnectionRef>, TransportError>> ready() {
        {
            std::lock_guard lk(mu);
            if (conn && (*conn)->usable()) co_return conn;
        }
        auto fresh = co_await detail::open_connection(ex, params());
        if (!fresh) co_return std::unexpected(std::move(fresh.error()));
        std::lock_guard lk(mu);
        if (!conn || !(*conn)->usable()) conn = *fresh;
        co_return conn;
    }
};

asio::awaitable<ChannelResult<Channel>> Channel::connect(asio::any_io_executor ex, Options options) {
    const std::string uri = endpoint_uri(options.host, options.port, options.tls != nullptr);
    auto ep = build_endpoint(uri, options.tuning, options.connect_timeout);
    if (!ep) co_return std::unexpected(std::move(ep.error()));
    auto impl = std::make_shared<Impl>();
    impl->ex = ex;
    impl->options = std::move(options);
    impl->endpoint = std::move(*ep);
    auto conn = co_await detail::open_connection(ex, impl->params());
    if (!conn) co_return std::unexpected(classify_connect_error(impl->options.host, impl->options.port, conn.error()));
    impl->conn = std::move(*conn);
    co_return Channel(std::move(impl));
}

asio::awaitable<ChannelResult<Channel>> Channel::connect_tls_tuned(asio::any_io_executor ex, std::string host,
                                                                   std::uint16_t port, TlsConfigPtr tls,
                                                                   ChannelTuning tuning, Duration connect_timeout,
                                                                   std::uint64_t max_message_size) {
    return connect(std::move(ex),
                   Options{std::move(host), port, std::move(tls), tuning, connect_timeout, max_message_size, nullptr});
}

asio::awaitable<ChannelResult<Channel>> Channel::connect_h2c_tuned(asio::any_io_executor ex, std::string host,
                                                                   std::uint16_t port, ChannelTuning tuning,
                                                                   Duration connect_timeout,
                                                                   std::uint64_t max_message_size) {
    return connect(std::move(ex),
                   Options{std::move(host), port, nullptr, tuning, connect_timeout, max_message_size, nullptr});
}

void Channel::frame_header(std::vector<std::uint8_t>& out, std::size_t len) {
    out.push_back(0);  // never compressed
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(len >> shift));
}

asio::awaitable<ChannelResult<ServerStreaming>> Channel::server_streaming_framed(std::vector<std::uint8_t> framed,
                                                                                 std::string_view path,
                                                                                 std::optional<Duration> timeout) {
    if (auto reason = parse_path(path))
        co_return std::unexpected(ChannelError{ChannelError::InvalidMethodPath{std::string(path), std::move(*reason)}});
    auto call = std::make_unique<ServerStreaming::Impl>();
    call->guard = InFlightGuard::claim(impl_->in_flight);
    call->max_message_size = impl_->options.max_message_size;
    auto conn = co_await impl_->ready();
    if (!conn) co_return std::unexpected(classify_dispatch_error(impl_->options.host, conn.error()));
    call->conn = std::move(*conn);
    auto caller = co_await asio::this_coro::executor;
    call->st = std::make_shared<detail::CallState>(caller);
    std::optional<std::string> grpc_timeout;
    if (timeout) {
        call->deadline_ms = timeout->as_millis_u64();
        grpc_timeout = detail::grpc_timeout_value(*timeout);
        call->timer = std::make_unique<asio::steady_timer>(caller, detail::expiry_after(*timeout));
        call->timer->async_wait([st = call->st](asio::error_code ec) {
            if (ec) return;
            std::lock_guard lk(st->mu);
            st->deadline_fired = true;
            st->notify();
        });
    }
    (*call->conn)->start_call(call->st, std::string(path), std::move(framed), std::move(grpc_timeout));

    // Wait for the response head. Leaving by cancellation drops `call`, which resets the stream.
    detail::CallState& st = *call->st;
    for (;;) {
        std::unique_lock lk(st.mu);
        if (st.deadline_fired) co_return std::unexpected(ChannelError{ChannelError::DeadlineElapsed{*call->deadline_ms}});
        if (st.head) {
            if (st.trailers_only) {
                LayerStatus s = detail::status_from_block(st.headers, st.http_status);
                if (s.code != 0) co_return std::unexpected(classify_status(std::move(s), call->deadline_ms));
                call->done = true;  // an empty answer
                break;
            }
            for (const auto& [k, v] : st.headers)
                if (k == "grpc-encoding" && v != "identity")
                    co_return std::unexpected(classify_status(
                        LayerStatus{12, fmt::format("message compression {:?} is not supported", v), {}, {}, {}},
                        call->deadline_ms));
            break;
        }
        if (st.failure) co_return std::unexpected(classify_status(*st.failure, call->deadline_ms));
        if (st.ended) break;  // the stream's reader reports what is missing
        lk.unlock();
        co_await st.wait();
    }
    co_return ServerStreaming(std::move(call));
}

std::uint64_t Channel::in_flight() const noexcept { return impl_->in_flight->load(); }
const InFlightCounter& Channel::in_flight_counter() const noexcept { return impl_->in_flight; }
std::uint64_t Channel::max_message_size() const noexcept { return impl_->options.max_message_size; }
const Endpoint& Channel::endpoint() const noexcept { return impl_->endpoint; }

}  // namespace corvexa::grpc
