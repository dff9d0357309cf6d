#pragma once
// The byte side of the framed protocols: the streaming and the flat-file frames are both
// read from and written to these, over the pinned TLS connection or a test's script.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "corvexa/error.hpp"
#include "corvexa/util/duration.hpp"

namespace corvexa::tls {

// The byte side of a blocking connection. A read that makes no data within its receive
// time-out (whatever arrives meanwhile that carries none) fails with
// IoErrorKind::WouldBlock or TimedOut and may be retried, the caller looking at its own
// stop and deadline first; a read of 0 bytes is a clean end of stream.
class ByteReader {
public:
    virtual ~ByteReader() = default;
    virtual std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buf) = 0;
};

class ByteStream : public ByteReader {
public:
    // Writes some of the bytes (at least one unless it fails).
    virtual std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> bytes) = 0;
    virtual std::expected<void, IoError> flush() = 0;
    // Ends the connection after its last write: the write side is closed, then input is
    // read and discarded until the peer closes or `linger` passes. Closing a socket that
    // still holds unread input makes the kernel answer with a reset, which discards what
    // the peer had not read yet (the last frame written among it). Nothing may be written
    // afterwards. Best effort and never longer than `linger`; a stream without a peer to
    // wait for does nothing.
    virtual void close_gracefully(Duration linger) noexcept { (void)linger; }
    // Ends the writes that are under way before a last frame and the close: what the
    // stream gathered and has not begun to send is dropped, and the rest of a write()
    // whose bytes began to leave goes out whole first (a TLS record cannot be cut, nor the
    // frame one write() carries); from here on every write, this rest included, waits at
    // most until `bound` has passed, whatever stop the stream was given. False when that
    // rest could not go out in time or the stream broke: nothing can follow it then, and
    // the stream is to be abandoned.
    virtual bool begin_close(Duration bound) noexcept {
        (void)bound;
        return true;
    }
    // Ends the connection at once and drops what the socket holds unsent (a reset), so
    // that none of it reaches the peer later. Nothing may be written afterwards.
    virtual void abandon() noexcept {}

    // ---- one thread serving both directions ----
    // A loop that reads while its writes wait drives the stream with these. Once
    // set_duplex() succeeded, read() fails with WouldBlock at once when what is there (one
    // socket read of it at most) makes no data,
    // write() only gathers, and send_some() hands the socket what it takes now, never
    // waiting; the loop waits on poll_fd() for poll_interest(), and calls send_some()
    // again at send_check_at() at the latest. flush(), begin_close() and close_gracefully()
    // still wait as they say. A stream that has no descriptor (-1) waits in its own reads
    // and writes, and these keep to that: send_some() is flush().
    enum Interest : std::uint8_t { kReadable = 1, kWritable = 2 };
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual std::expected<void, IoError> set_duplex() { return {}; }
    virtual int poll_fd() const noexcept { return -1; }
    // kReadable, kWritable or both: what the socket must become before the stream can go
    // on (a TLS read may have to write first, a TLS write to read).
    virtual std::uint8_t poll_interest() const noexcept { return kReadable; }
    // Sends what the socket takes without waiting; fails when the connection broke or when
    // the server took nothing of the bytes waiting for the write time-out.
    virtual std::expected<void, IoError> send_some() { return flush(); }
    // Bytes written and not yet handed to the socket.
    virtual std::size_t unsent() const noexcept { return 0; }
    // When send_some() is due although the socket told nothing: bytes wait, and whether
    // the server took any meanwhile is seen only by looking. max(): nothing waits.
    virtual TimePoint send_check_at() const noexcept { return TimePoint::max(); }
};

// An 8 KiB read buffer in front of a reader, so most frames are served from memory.
// Borrows the reader, which must outlive it. Bytes already buffered stay buffered until
// read; a failure of the inner reader is passed on unchanged.
class BufferedReader final : public ByteReader {
public:
    static constexpr std::size_t kCapacity = 8192;
    explicit BufferedReader(ByteReader& inner) : inner_(&inner) {}
    std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buf) override;
    std::size_t buffered() const noexcept { return end_ - pos_; }
    // Reads of the inner stream so far: bytes taken since the count last changed came in
    // with one read, at one time.
    std::uint64_t inner_reads() const noexcept { return inner_reads_; }
    // The buffered bytes not read yet, and taking the first `n` of them (n at most their
    // count) as read: a caller that finds what it wants there takes it without a read.
    std::span<const std::uint8_t> peek() const noexcept { return {buf_.data() + pos_, end_ - pos_}; }
    void consume(std::size_t n) noexcept { pos_ += n; }
    // One read of the inner stream into the room behind the buffered bytes, which move to
    // the front first: for a reader that takes whole frames from the buffer and reads only
    // when none is there. The bytes read (0: end of stream), or the inner failure; a full
    // buffer fails with InvalidInput without reading.
    std::expected<std::size_t, IoError> fill();

private:
    ByteReader* inner_;
    std::uint64_t inner_reads_ = 0;
    std::array<std::uint8_t, kCapacity> buf_{};
    std::size_t pos_ = 0, end_ = 0;
};

// Writes all of `bytes`, retrying interrupted writes; nothing is flushed. A write of 0
// bytes is Error::Io WriteZero; bytes already written stay written.
VoidResult write_all(ByteStream& stream, std::span<const std::uint8_t> bytes);

}  // namespace corvexa::tls
