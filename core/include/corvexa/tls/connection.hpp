#pragma once
// One TLS connection to one host of a framed protocol (streaming or flat files): host ordering, name resolution, TCP connect
// under a time-out, socket options, and a TLS handshake accepted only by a PinnedVerifier.
// The resulting stream is blocking with receive and send time-outs: a read that has made
// no data within the read time-out fails with IoErrorKind::WouldBlock, which is how the
// frame reader wakes up, however many records without data (key updates, tickets) came
// meanwhile.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvexa/config/environment.hpp"
#include "corvexa/error.hpp"
#include "corvexa/tls/byte_stream.hpp"
#include "corvexa/tls/pinning.hpp"
#include "corvexa/util/duration.hpp"
#include "corvexa/util/stop.hpp"

namespace corvexa::tls {

struct KeepaliveSettings {
    Duration idle = Duration::from_secs(5);      // before the first probe
    Duration interval = Duration::from_secs(2);  // between probes
    std::uint32_t retries = 2;                   // unanswered probes before the drop
};

// What differs between the users of the connector.
struct ConnectOptions {
    std::string_view log_target;                 // static text
    // The service named in its log lines ("KESTA", "flat-file"): static text.
    std::string_view service;
    // Ends a TCP connect or a handshake in progress within util::kStopSlice.
    util::Stop stop;
    std::optional<KeepaliveSettings> keepalive;          // none: TCP keep-alive stays off
    // The numeric addresses (IPv4 or IPv6 text) a host name stands for, in the order they
    // are tried; null: the system's resolver (getaddrinfo). Lets a test put a refusing
    // address first.
    std::vector<std::string> (*resolve)(const std::string& host) = nullptr;
};

// Why one host could not be reached, for callers whose retry rules tell a wrong server
// from a flaky network.
enum class ConnectFailureKind : std::uint8_t {
    CertificateRefused,  // the verifier refused the server's certificate; `error` is an Error::Tls
    Other,               // name resolution, TCP, socket options, TLS set-up or a handshake that broke off
};
struct ConnectFailure {
    ConnectFailureKind kind;
    Error error;
};

// The TLS client stream over its TCP socket. Owned by one thread at a time (the one that
// logs in, then the io thread). Writes are gathered in memory and leave on flush() (or
// when 16 KiB have gathered), so a batch of frames goes out together, in TLS records of
// at most 1,400 bytes of plaintext (about one TCP segment, whatever the socket would
// take), each ending where a write() ended when one fits: a server that reads slowly
// decrypts, and answers, each record as it comes. No send blocks: a flush waits on the
// socket in poll slices, and after every send the socket did not take whole looks at the
// write time-out (counted from the last byte the server took) and, once set_write_stop
// was called, at that stop. Destruction closes the socket without a TLS close message;
// close_gracefully sends one first.
//
// The TLS session is an engine that owns no socket (OpenSSL over memory, from the
// handshake on); the stream is its transport: it feeds the engine the socket's
// ciphertext, one socket read a step, and hands the socket every byte the engine makes
// (records, the handshake's flights, what a read must answer, such as a key update the
// server asked for, an alert, the close message) from one outgoing buffer, in order. So
// a read never waits for a write, and whatever TLS sends after the handshake is taken
// without ending the connection. What waits for the socket is bounded: gathered
// plaintext is made into records only while less than 16 KiB waits encrypted, so what a
// stop cannot drop stays small, and while 256 KiB or more waits (the answers reads made
// among it) the stream reads nothing more from the socket, so a server that asks for
// answers and reads none meets the write time-out as any server that reads nothing.
// Renegotiation is refused, and compression off.
class TlsStream final : public ByteStream {
public:
    struct Impl;
    explicit TlsStream(std::unique_ptr<Impl> impl);
    ~TlsStream() override;
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    // Decrypts what the stream holds first: whole records already read from the socket
    // never wait on it. Then one socket read of ciphertext at most on a duplex stream
    // (WouldBlock when it makes no data); a blocking one takes that step again until it
    // makes data or its receive time-out has passed since the call (WouldBlock), looked at
    // after every step whatever it took, so records without data hold it no longer than a
    // socket that sends nothing.
    std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buf) override;
    std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> bytes) override;
    std::expected<void, IoError> flush() override;
    // The TLS close message, then the TCP write side shut; input is drained from the socket
    // undecoded. Its writes wait at most `linger` too.
    void close_gracefully(Duration linger) noexcept override;
    bool begin_close(Duration bound) noexcept override;
    void abandon() noexcept override;
    // The socket turns non-blocking for the io loop, which waits on it with poll: writes
    // gather until send_some() and a flush waits in poll slices of the send time-out.
    // What counts as the server taking bytes, for the write time-out and for
    // report_write_progress, is any byte the socket accepted or any the server
    // acknowledged, not whole TLS records.
    std::expected<void, IoError> set_duplex() override;
    int poll_fd() const noexcept override;
    // Readable, and writable too while anything is unsent(): no TLS read waits for the
    // socket to take a write, nor a write for input. Writable alone while the output at its
    // bound waits for the socket: nothing more is read until it takes some.
    std::uint8_t poll_interest() const noexcept override;
    std::expected<void, IoError> send_some() override;
    // The plaintext gathered and not yet made into records, plus the ciphertext not yet
    // handed to the socket (records of writes, and what reads made OpenSSL answer).
    std::size_t unsent() const noexcept override;
    TimePoint send_check_at() const noexcept override;

    // Changes the receive time-out: the longest one blocking read waits (the login and the
    // flat-file road read in short slices).
    std::expected<void, IoError> set_read_timeout(Duration d);
    // From here on a flush waits on the socket in slices of `slice` (its send time-out),
    // and looks at `stop` after each: once it is requested, the flush fails (Other,
    // "write stopped: client shutting down") and keeps what it had not sent, which
    // begin_close then ends. The write time-out still bounds a flush that makes no
    // progress. `stop` must outlive the stream's writes.
    std::expected<void, IoError> set_write_stop(util::Stop stop, Duration slice);
    // From here on every byte the socket takes, or the server acknowledges, stores the
    // instant (nanoseconds of the steady clock) in `cell`, as a send or a flush sees it;
    // `cell` must outlive the stream's writes. It is how a sender waiting behind the
    // stream tells a server that reads slowly from one that reads nothing.
    void report_write_progress(std::atomic<std::int64_t>& cell) noexcept;
    // Sends the TLS close message (best effort, as far as the socket takes it at once) and
    // shuts the socket down both ways.
    void shutdown() noexcept;

private:
    std::unique_ptr<Impl> impl_;
};

struct Connection {
    std::unique_ptr<TlsStream> stream;
    std::string address;  // "host:port" of the host that answered
};

// The preferred host first (when the index is within the list), then the others in
// configured order. The input is copied, not changed.
config::HostList order_hosts(const config::HostList& hosts, std::optional<std::size_t> preferred);

// One host: resolves it and connects TCP to each address it resolves to, in order, until
// one accepts, all of them within `connect_timeout` and ended early by `options.stop`
// (the last address's failure is the host's); then sets TCP_NODELAY, the read and write time-outs and, when asked, keep-alive, then runs the TLS
// handshake, the whole of it within the read time-out and ended early by `options.stop`. Logs under `options.log_target`, naming `options.service`: the attempt at DEBUG, success at INFO and a
// failure at WARN, save one that the stop ended, which the caller asked for (DEBUG). A pin mismatch or any other verification failure is an Error::Tls "TLS
// handshake with {} failed: {}" (CertificateRefused); other handshake failures are
// ConnectionRefused stream errors of the same text. Nothing here retries.
std::expected<Connection, ConnectFailure> connect_to_server(const std::string& host, std::uint16_t port,
                                                            Duration connect_timeout, Duration read_timeout,
                                                            Duration write_timeout, const ConnectOptions& options,
                                                            const PinnedVerifier& verifier);

}  // namespace corvexa::tls
