#pragma once
// The inside of one HTTP/2 connection, in two halves: connection.cpp holds the socket, its
// reads and writes, the receive buffers, the connect and the loops; session.cpp holds the
// nghttp2 session's callbacks, what the server's frames do to the calls, and the bounds
// on what a server may send. Everything here runs on the connection's strand unless it
// says otherwise.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <nghttp2/nghttp2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "corvexa/util/library_mutex.hpp"
#include "corvexa/util/task.hpp"
#include "grpc/bounds.hpp"
#include "grpc/connection.hpp"

namespace corvexa::grpc::detail {

using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;
using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kMaxWindow = 0x7fffffff;  // HTTP/2's largest flow-control window
constexpr std::uint32_t kCancel = 0x8;
// DATA payloads up to kSmallData bytes are copied into a call's gather blocks of
// kGatherBlock bytes (CallState::gather) instead of lent.
constexpr std::size_t kSmallData = 1024;
constexpr std::size_t kGatherBlock = 16 * 1024;

// The HTTP/2 session's own allocation refused (nghttp2's NGHTTP2_ERR_NOMEM): the
// connection and its calls fail as memory, as a refused receive buffer does.
inline IoError session_out_of_memory() {
    return IoError{IoErrorKind::OutOfMemory, 0, "could not allocate memory for the HTTP/2 session"};
}

struct RxBuffers;
struct RxBuffer;

// One open stream of the connection: its call, the request's bytes and what the strand
// has seen of the stream.
struct StreamEntry {
    std::shared_ptr<CallState> st;
    std::vector<std::uint8_t> body;
    std::size_t sent = 0;
    std::optional<std::uint32_t> reset_code;  // RST_STREAM received
    bool reset_sent = false;                   // RST_STREAM sent, by this side or nghttp2
    int informational_heads = 0;
    int invalid = 0;  // why nghttp2 refused a frame of the stream's (an nghttp2_error), 0 if none
    // The request's progress, for a server that gives it no way out (fail_held_requests).
    bool headers_sent = false;
    std::size_t sent_seen = 0;
    Clock::time_point moved = Clock::now();
};

// What the server may still send on a stream that is over before its connection ends.
struct LateAllowance {
    std::size_t bytes = kLateBytes;  // of DATA, an empty frame counted as a byte
    int frames = kLateFrames;        // HEADERS and CONTINUATION
};

// What the calls of a connection fail with once nghttp2 has ended it over a fault in what
// the server sent: the reason its GOAWAY carries, else what the code says. nghttp2 gives
// no reason for a header block that does not decode, a window past its bound or a frame
// whose length its type does not allow.
H2Error server_fault(std::uint32_t code, std::string_view reason);

// A call the server's SETTINGS leave no stream for: refused, as a stream the server turned
// away, so that its retry takes another connection (the server may allow streams again).
H2Error no_streams_allowed();

struct Connection::Impl {
    explicit Impl(asio::any_io_executor ex);
    ~Impl();

    // The connection's strand, taken as a task's is (util::detail::task_strand): asio's own
    // creation of one, refused memory part-way, destroys what it never set up.
    util::detail::TaskStrand strand_lease;
    asio::any_io_executor strand;
    tcp::socket tcp_socket;                // until TLS takes it over, or for h2c
    std::unique_ptr<TlsStream> tls;        // with TLS
    asio::steady_timer timer;              // connect timeout, then keep-alive
    nghttp2_session* session = nullptr;
    ConnectParams params;
    std::map<std::int32_t, std::unique_ptr<StreamEntry>> streams;
    std::atomic<bool> usable{false};
    bool dead = false;
    std::optional<Cause> dead_cause;
    bool writing = false;
    bool settings_received = false;
    bool goaway = false;
    std::int32_t goaway_last_id = 0;
    std::uint32_t goaway_code = 0;
    // Set when nghttp2 sends a GOAWAY of its own over a fault in the server's frames, or
    // when the server's frames for streams that are over run past their allowance: the
    // cause the calls fail with, rather than the close that follows it.
    std::optional<H2Error> fault;
    Clock::time_point last_recv = Clock::now();
    std::optional<Clock::time_point> ping_sent;
    std::map<std::int32_t, LateAllowance> over;  // at most kRememberedOver, the newest
    int stray_frames = 0;
    // What is left of the allowance for frames that carry nothing (kEmptyFrames), as of
    // `empty_refilled`, and of the free PINGs and SETTINGS that ask for an answer
    // (kAskedFrames), as of `asked_refilled`; the acknowledgements this side asked for and
    // readable() has not yet seen, which are free.
    int empty_frames = kEmptyFrames;
    Clock::time_point empty_refilled = Clock::now();
    int asked_frames = kAskedFrames;
    Clock::time_point asked_refilled = Clock::now();
    int pings_unacked = 0;
    int settings_unacked = 0;
    // Where the server's frames start in what is read (readable()): the header being
    // read, then the payload bytes to pass over; `peek_want` of them gathered first when
    // they tell what the frame carries (payload_allowed()): DATA's pad length on an open
    // stream, GOAWAY's last stream id and code. What the GOAWAYs read so far said, ahead
    // of nghttp2.
    struct {
        std::uint8_t head[9];
        std::size_t have = 0;
        std::size_t skip = 0;
        std::uint8_t type = 0;
        std::uint8_t peek[8];
        std::size_t peek_have = 0;
        std::size_t peek_want = 0;
        bool goaway = false;
        bool goaway_error = false;
        std::int32_t goaway_last_id = INT32_MAX;
    } scan;
    std::weak_ptr<Connection> self;
    std::shared_ptr<RxBuffers> rx_buffers;
    std::shared_ptr<RxBuffer> rx;  // the buffer the read loop fills and feeds from
    std::size_t rx_fill = 0;       // bytes of `rx` already read into
    // Drops whose post was refused for memory (defer_cancel, defer_shutdown), taken by the
    // next flush() or keep-alive tick.
    util::Mutex unposted_mu;
    std::shared_ptr<CallState> unposted_cancels;  // linked through CallState::next_unposted
    std::atomic<bool> unposted_shutdown{false};
    std::atomic<bool> has_unposted{false};
    // A write whose completion the test's seam held is being taken up (written()).
    bool taking_held_write = false;

    // Whether the test's seam has `what` switched on; never without a seam.
    bool seamed(std::atomic<bool> ConnectionSeam::*what) const noexcept {
        return params.seam && (*params.seam.*what).load(std::memory_order_relaxed);
    }

    StreamEntry* entry(std::int32_t id) {
        auto it = streams.find(id);
        return it == streams.end() ? nullptr : it->second.get();
    }

    // --- the socket, its writes and the receive buffers (connection.cpp) -------------
    asio::awaitable<std::tuple<asio::error_code, std::size_t>> read_some(asio::mutable_buffer b);
    void close_socket();

    // Writes whatever nghttp2 has queued; one write in flight at a time.
    void flush();
    void send_queued();  // flush()'s write; throws std::bad_alloc when refused
    // A write is over: the next goes out. One the test's seam holds is taken up later,
    // `held` then.
    void written(const std::shared_ptr<Connection>& self_ref, asio::error_code ec, std::size_t n, bool held = false);

    // A call's reader is gone: its unread bytes are let go of and their credit given back,
    // and its stream is reset while it is open.
    void drop_call(CallState& st);

    // The last share of the connection is gone: the session ends, and its calls with it.
    void close();

    // What a drop could not post, kept for the strand. Needs no memory: the calls are
    // linked through their own states.
    void defer_cancel(std::shared_ptr<CallState> st) noexcept;
    void defer_shutdown() noexcept;

    // On the strand: the cancels and the shutdown deferred so far.
    void run_unposted();

    // The connection is lost: every open call fails with `cause`.
    void fail(Cause cause);

    // The server's fault when nghttp2 found one, else `other`. A GOAWAY still queued behind
    // a write in flight is taken out of the queue for its reason: the connection is over.
    Cause fault_or(Cause other);

    // nghttp2 wants neither to read nor to write once the session is over: a GOAWAY either
    // way and no stream left, or the GOAWAY it sent over a fault in the server's frames.
    void end_if_over();

    // Takes queued frames out unsent until one of them is the GOAWAY of a fault.
    void drain_for_fault();

    // Room for the next read: the whole current buffer when no piece of it is lent out,
    // else what is left of it, else a new buffer. A new buffer the allocator refuses fails
    // the connection, and so its calls, as memory; nothing is returned then.
    std::optional<asio::mutable_buffer> next_rx();

    // DATA received into the current buffer, as a piece of it. Once lent buffers add up to
    // more than the connection window, the bytes are copied instead: a reader that lags
    // then holds what it has not read, not every buffer around it.
    Piece lend(const std::uint8_t* data, std::size_t len);

    // A small payload, copied after the call's last gathered bytes; joined to the last
    // piece when that piece ends where the copy starts inside the block (one ending at
    // the block's start may be another buffer's). Caller holds the call's lock.
    static void gather(CallState& st, const std::uint8_t* data, std::size_t len);

    // Reads and feeds the session until the connection is over.
    static asio::awaitable<void> read_loop(std::shared_ptr<Connection> self);

    // PINGs only while calls are open; a PING unanswered within the timeout closes the
    // connection.
    static asio::awaitable<void> keepalive_loop(std::shared_ptr<Connection> self);

    asio::awaitable<std::optional<TransportError>> connect_tcp();
    asio::awaitable<std::optional<TransportError>> connect_tls();
    // Client preface and SETTINGS out; waits for the peer's SETTINGS.
    asio::awaitable<std::optional<TransportError>> h2_handshake();

    // --- the nghttp2 session (session.cpp) -------------------------------------------
    // Creates the session with its callbacks and queues this side's SETTINGS.
    bool make_session();

    // Hands bytes read to the session, then writes what it queued; a refusal or a fault
    // ends the connection.
    void feed(const std::uint8_t* data, std::size_t n);

    // What the session's refusal of received bytes comes to: memory it could not have, or
    // what the server did: nghttp2 refuses them as a whole, past memory, only over a flood
    // of frames it must answer.
    Cause refusal(int rv) const;

    // Bytes of `data` the session may read: all of them, or those before the first frame
    // for a stream that is over past its allowance, or that carries nothing past the
    // connection's (`fault` is set then). nghttp2 drops DATA for such streams unseen, and
    // calls back for no frame of a type it does not know, so the frames are told apart
    // here, before it reads.
    // A frame's stream is judged as of the bytes read before this buffer. Frames for
    // streams never opened are nghttp2's own connection errors.
    std::size_t readable(const std::uint8_t* data, std::size_t n);
    // One frame's header, as readable() finds it: false past its stream's allowance.
    bool late_frame_allowed(std::uint8_t type, std::size_t length, std::int32_t id);
    // One frame's header, as readable() finds it: false when it carries nothing and the
    // connection's allowance for such frames is spent (`fault` is set then).
    bool empty_frame_allowed(std::uint8_t type, std::uint8_t flags, std::size_t length, std::int32_t id);
    // The first payload bytes of the frame readable() is in (scan.peek): false when it
    // carries nothing and the allowance is spent.
    bool payload_allowed();
    // A frame that carries nothing, `what` for the fault: false past the allowance.
    bool spend_empty_frame(std::string_view what);
    // A frame that carries something, received or sent.
    void earn_empty_frames();
    // What time has given back to the allowances since they were last topped up.
    void refill_empty_frames(Clock::time_point now);
    // A PING or SETTINGS that asks for an answer, `what` for the fault: free within
    // kAskedFrames, else a frame that carries nothing.
    bool spend_asked_frame(std::string_view what);
    // A stream is over; the server may still send `credit` bytes of DATA on it that were
    // under way (the stream window at most) and the small allowance.
    void remember_over(std::int32_t id, std::size_t credit);

    // A request the server gives no way out, for the keep-alive timeout: no credit for its
    // bytes (a window held at 0 or 1), or no stream allowed at all. A window that opens a
    // byte at a time moves the request and is slow, not held. The call fails at once and
    // the connection takes no new call: held like this, it would wait out its deadline.
    void fail_held_requests(Clock::time_point now);

    // A call fails with `cause`; a fault of the server's is reported before any message
    // still buffered for it. Caller holds the call's lock.
    static void fail_call(CallState& st, Cause cause);

    // The session's callbacks; `user` is the Impl.
    static Impl& of(void* user) { return *static_cast<Impl*>(user); }
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user);
    static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user);
    // nghttp2 sends a GOAWAY with an error code only when it ends the session over a fault
    // in the server's frames; this side's own ending sends NO_ERROR.
    static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                             std::size_t len, void* user);
    static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user);
    // Keeps why nghttp2 refused a frame of a stream, for the reset that follows.
    static int on_invalid_frame(nghttp2_session*, const nghttp2_frame* frame, int lib_error, void* user);
    // The request's bytes, as the server's window lets them out.
    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*);
};

}  // namespace corvexa::grpc::detail
