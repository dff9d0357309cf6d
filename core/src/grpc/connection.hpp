#pragma once
// One HTTP/2 client connection (nghttp2 over TCP or TLS) serialised on its own strand.
// Callers hand it calls and read what it buffers for them through CallState, which is
// shared between the strand and the call's reader and guarded by its own mutex.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvexa/grpc/channel.hpp"
#include "corvexa/grpc/failure.hpp"
#include "corvexa/util/library_mutex.hpp"

namespace corvexa::grpc::detail {

using Headers = std::vector<std::pair<std::string, std::string>>;

// What the connection has received for one call. All fields under `mu`.
struct CallState {
    explicit CallState(const asio::any_io_executor& ex) : signal(ex, 1) {}

    util::Mutex mu;
    std::int32_t stream_id = 0;
    bool head = false;           // response HEADERS received
    bool trailers_only = false;  // ... and they ended the stream
    // The header block being received is an informational (1xx) head: skipped, the
    // final head follows.
    bool informational = false;
    std::uint32_t http_status = 0;
    Headers headers;
    std::deque<Piece> chunks;  // DATA not yet read, in order
    std::size_t buffered = 0;  // unread bytes
    // Unread bytes the reader needs before it can hand over its next message (the frame
    // header, then the whole message); DATA that leaves less buffered wakes nobody.
    std::size_t wanted = 0;
    // Of the unread bytes, those whose credit already went back to the peer: the reader
    // will read every byte it wants, so their credit need not wait until it has. A message
    // larger than the stream window can arrive whole that way.
    std::size_t credited = 0;

    // Credit owed for the wanted bytes buffered so far; counted as given.
    std::size_t credit_wanted() noexcept {
        const std::size_t due = std::min(buffered, wanted);
        if (due <= credited) return 0;
        const std::size_t give = due - credited;
        credited = due;
        return give;
    }
    // Small DATA payloads are copied here, one after another, and their pieces joined:
    // a message sent a few bytes per frame is then held in blocks, not in a piece (and a
    // pinned receive buffer) per frame. Bytes once written are never written again.
    std::shared_ptr<std::uint8_t[]> gather;
    std::size_t gather_used = 0;

    bool has_trailers = false;
    Headers trailers;
    // Decoded size of the header list being received (the head, then the trailers),
    // counted as HTTP/2 counts it: name, value and 32 bytes per field.
    std::size_t header_list_bytes = 0;
    bool ended = false;  // the peer ended the stream
    std::optional<LayerStatus> failure;
    // The failure is the server's breaking of the protocol: the reader reports it before
    // any message still buffered, which is not to be decoded first.
    bool broken = false;
    bool deadline_fired = false;
    bool cancelled = false;
    // The next call whose cancel waits for the connection's strand without a post (the
    // connection's list, under its lock).
    std::shared_ptr<CallState> next_unposted;

    // Wakes the reader; capacity 1, so a wake that finds one pending is dropped.
    asio::experimental::concurrent_channel<void(asio::error_code, int)> signal;
    void notify() { signal.try_send(asio::error_code{}, 0); }
    // The reader's wait for the next wake, called without `mu` after it looked at the
    // state; cancelled, it unwinds with its receive's cancellation, and a wake sent from
    // then on is kept for the next wait.
    asio::awaitable<void> wait();
};

class Connection;

// Tests only: what a test makes the connections of a channel do that only a machine short
// of memory or a slow socket does, and what they record of it. The test and the
// connections share it; any thread may flip a switch at any time.
struct ConnectionSeam {
    // Every receive buffer a connection starts is refused with std::bad_alloc, as the
    // allocator refuses one short of memory.
    std::atomic<bool> refuse_receive_buffers{false};
    // The cancel and the shutdown a dropped stream or connection hands to the connection's
    // strand are refused with std::bad_alloc, as the allocator refuses the handler's memory
    // short of it.
    std::atomic<bool> refuse_drop_posts{false};
    // A connection's reader finds its next read's frame refused with std::bad_alloc, as the
    // allocator refuses a coroutine frame short of memory, and the frames of a new
    // connection's reader and keep-alive are refused as they start.
    std::atomic<bool> refuse_loop_frames{false};
    // The buffer a connection gathers its queued frames into to send them is refused with
    // std::bad_alloc.
    std::atomic<bool> refuse_send_buffers{false};
    // A connection's finished writes are not taken up (it goes on counting a write in
    // flight), as when the socket takes a write's bytes slowly.
    std::atomic<bool> hold_write_completions{false};
    // Records: GOAWAYs over a server fault that could leave only once a held write was
    // taken up, as the fault had been read while that write was in flight.
    std::atomic<int> faults_behind_held_writes{0};
    // When not 0: the stream id (odd) the next connection opened gives its first call, in
    // place of 1, so that a test reaches the last ids a connection may open. Taken once.
    std::atomic<std::uint32_t> first_stream_id{0};
};

struct ConnectParams {
    std::string host;  // as dialled: an IPv6 literal without brackets
    std::uint16_t port = 0;
    TlsConfigPtr tls;
    Endpoint endpoint;
    std::shared_ptr<ConnectionSeam> seam;  // tests only
};

// Shares of the connection held by its channel and its open streams; the last one shuts
// the connection down (the connection's own loops hold plain references).
class ConnectionRef {
public:
    explicit ConnectionRef(std::shared_ptr<Connection> c) noexcept : conn_(std::move(c)) {}
    ~ConnectionRef();
    ConnectionRef(const ConnectionRef&) = delete;
    ConnectionRef& operator=(const ConnectionRef&) = delete;
    Connection& operator*() const noexcept { return *conn_; }
    Connection* operator->() const noexcept { return conn_.get(); }

private:
    std::shared_ptr<Connection> conn_;
};

// Opens one connection: resolve, TCP, TLS, HTTP/2 preface and the peer's SETTINGS, all
// under the endpoint's connect timeout.
asio::awaitable<std::expected<std::shared_ptr<ConnectionRef>, TransportError>> open_connection(
    asio::any_io_executor ex, ConnectParams params);

class Connection : public std::enable_shared_from_this<Connection> {
public:
    struct Impl;
    explicit Connection(std::unique_ptr<Impl> impl);
    ~Connection();

    // False once the connection failed, was shut down or received a GOAWAY.
    bool usable() const noexcept;

    // Submits the request; every outcome arrives through `st`.
    void start_call(std::shared_ptr<CallState> st, std::string path, std::vector<std::uint8_t> framed,
                    std::optional<std::string> grpc_timeout);
    // Gives the peer credit for `n` more bytes of the call: read, or wanted and buffered.
    void consumed(std::shared_ptr<CallState> st, std::size_t n);
    // The reader is gone: reset the stream if it is still open and give back unread credit.
    // Never throws: it runs in destructors. Without memory to post it, the strand does it
    // at its next write or keep-alive tick.
    void cancel(std::shared_ptr<CallState> st) noexcept;
    // Never throws, as cancel().
    void shutdown() noexcept;

    Impl& impl() noexcept { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvexa::grpc::detail
