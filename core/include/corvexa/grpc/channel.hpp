#pragma once
// One long-lived HTTP/2 connection to the historical server that carries gRPC calls,
// with its in-flight counter. The HTTP/2 machinery lives behind a pimpl.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvexa/error.hpp"
#include "corvexa/grpc/channel_error.hpp"
#include "corvexa/grpc/stream.hpp"
#include "corvexa/grpc/tls.hpp"
#include "corvexa/util/duration.hpp"
#include "corvexa/version.hpp"

namespace corvexa::config { struct MarketDataConfig; }
namespace corvexa::grpc::detail { struct ConnectionSeam; }

namespace corvexa::grpc {

template <class T>
using ChannelResult = std::expected<T, ChannelError>;

inline constexpr std::string_view kUserAgent = "corvexa-grpc/" CORVEXA_VERSION;

// The transport values every channel is opened with.
struct ChannelTuning {
    Duration keepalive_interval = Duration::from_secs(30);
    Duration keepalive_timeout = Duration::from_secs(10);
    std::uint32_t stream_window = 8 * 1024 * 1024;
    std::uint32_t connection_window = 16 * 1024 * 1024;

    // Keep-alive seconds of 0 become 1 s; windows are KiB x 1024, 2^32-1 when larger.
    static ChannelTuning from_config(const config::MarketDataConfig& md);
};

// The parsed endpoint every call of a channel is addressed to.
struct Endpoint {
    std::string uri;
    std::string scheme;     // "http" or "https"
    std::string authority;  // host (bracketed when IPv6) ":" port
    std::string user_agent;
    ChannelTuning tuning;
    std::optional<Duration> connect_timeout;
};

// Fails with InvalidMethodPath {uri, "invalid URI"} when `uri` is not an absolute URI
// with an authority of host and port.
ChannelResult<Endpoint> build_endpoint(std::string_view uri, const ChannelTuning& tuning,
                                       std::optional<Duration> connect_timeout);

// "http://host:port" or "https://host:port"; an IPv6 literal host is bracketed.
std::string endpoint_uri(std::string_view host, std::uint16_t port, bool tls);

class Channel {
public:
    struct Options {
        std::string host;
        std::uint16_t port = 443;
        TlsConfigPtr tls;  // null: HTTP/2 without TLS
        ChannelTuning tuning;
        Duration connect_timeout = Duration::from_secs(10);
        std::uint64_t max_message_size = 4 * 1024 * 1024;
        // Tests only: what they make the channel's connections do (grpc/connection.hpp).
        std::shared_ptr<detail::ConnectionSeam> seam;
    };

    // Opens the first connection eagerly (TCP, TLS, HTTP/2 settings exchange), the whole
    // opening bounded by the connect timeout; failures are classified with host and port.
    // The connection is served on a strand of `ex`.
    static asio::awaitable<ChannelResult<Channel>> connect(asio::any_io_executor ex, Options options);
    static asio::awaitable<ChannelResult<Channel>> connect_tls_tuned(asio::any_io_executor ex, std::string host,
                                                                     std::uint16_t port, TlsConfigPtr tls,
                                                                     ChannelTuning tuning, Duration connect_timeout,
                                                                     std::uint64_t max_message_size);
    static asio::awaitable<ChannelResult<Channel>> connect_h2c_tuned(asio::any_io_executor ex, std::string host,
                                                                     std::uint16_t port, ChannelTuning tuning,
                                                                     Duration connect_timeout,
                                                                     std::uint64_t max_message_size);

    // One server-streaming call: `request` (anything with encoded_len/encode_raw) as the
    // only message to `path`. Without a timeout nothing times the call; with one,
    // grpc-timeout is sent and the call and its stream end with DeadlineElapsed when it
    // expires. The in-flight counter is one higher from the call's start until it fails or
    // the returned stream is dropped. A cancelled caller unwinds (asio operation_aborted)
    // after the HTTP/2 stream has been reset.
    template <class Request>
    asio::awaitable<ChannelResult<ServerStreaming>> server_streaming(Request request, std::string_view path,
                                                                     std::optional<Duration> timeout = std::nullopt) {
        std::vector<std::uint8_t> framed;
        const std::size_t len = request.encoded_len();
        framed.reserve(5 + len);
        frame_header(framed, len);
        request.encode_raw(framed);
        return server_streaming_framed(std::move(framed), path, timeout);
    }

    // The same with the request already framed (5-byte prefix and message).
    asio::awaitable<ChannelResult<ServerStreaming>> server_streaming_framed(std::vector<std::uint8_t> framed,
                                                                            std::string_view path,
                                                                            std::optional<Duration> timeout);

    std::uint64_t in_flight() const noexcept;
    const InFlightCounter& in_flight_counter() const noexcept;
    std::uint64_t max_message_size() const noexcept;
    const Endpoint& endpoint() const noexcept;

    struct Impl;

private:
    explicit Channel(std::shared_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
    static void frame_header(std::vector<std::uint8_t>& out, std::size_t len);

    std::shared_ptr<Impl> impl_;
};

}  // namespace corvexa::grpc
