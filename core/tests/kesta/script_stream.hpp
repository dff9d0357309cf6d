#pragma once
// A scripted in-memory byte stream: reads follow a list of steps (bytes, an I/O error,
// a pause), writes are recorded. When the script runs out, reads see a clean end.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "corvexa/kesta/framing.hpp"

namespace corvexa::kesta::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes frame_bytes(std::uint8_t code, const Bytes& payload) {
    Bytes out;
    out.reserve(payload.size() + 2);
    out.push_back(static_cast<std::uint8_t>(payload.size()));
    out.push_back(code);
    for (std::uint8_t b : payload) out.push_back(b);
    return out;
}

class ScriptStream final : public ByteStream {
public:
    ScriptStream() = default;
    ScriptStream(const ScriptStream&) = delete;
    ScriptStream& operator=(const ScriptStream&) = delete;
    ~ScriptStream() override {
        for (int fd : pipe_)
            if (fd >= 0) ::close(fd);
    }

    struct Step {
        Bytes bytes;
        std::optional<IoErrorKind> error;
        std::chrono::milliseconds pause{0};
    };

    ScriptStream& bytes(Bytes b, std::chrono::milliseconds pause = {}) {
        steps_.push_back({std::move(b), {}, pause});
        mark_readable();
        return *this;
    }
    ScriptStream& error(IoErrorKind k, std::chrono::milliseconds pause = {}) {
        steps_.push_back({{}, k, pause});
        mark_readable();
        return *this;
    }
    // A duplex stream whose descriptor polls readable while steps are left, as a socket
    // does while it holds input: a WouldBlock step with more behind it is a read that made
    // no data (part of a record, records without data) while the socket holds more.
    ScriptStream& pollable() {
        if (pipe_[0] < 0 && ::pipe2(pipe_, O_NONBLOCK | O_CLOEXEC) == 0) descriptor = pipe_[0];
        mark_readable();
        return *this;
    }
    // Each byte as a read of its own.
    ScriptStream& trickle(const Bytes& b) {
        for (std::uint8_t x : b) bytes({x});
        return *this;
    }

    std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buf) override {
        auto got = step(buf);
        mark_readable();
        return got;
    }

    std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> b) override {
        if (on_write) on_write();
        if (fail_writes) return std::unexpected(IoError{IoErrorKind::BrokenPipe, 32, "Broken pipe"});
        const std::size_t n = std::min(b.size(), write_chunk);
        written.insert(written.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }
    std::expected<void, IoError> flush() override {
        ++flushes;
        if (fail_flushes) return std::unexpected(IoError{IoErrorKind::ConnectionReset, 104, "Connection reset by peer"});
        return {};
    }
    int poll_fd() const noexcept override { return descriptor; }
    void close_gracefully(Duration linger) noexcept override { closed = Close{linger, written.size()}; }
    bool begin_close(Duration bound) noexcept override {
        closing = bound;
        return !refuse_close;
    }
    void abandon() noexcept override { abandoned = true; }

    Bytes written;
    int flushes = 0;
    int reads = 0;
    std::size_t write_chunk = 3;  // partial writes, so callers must loop
    bool fail_writes = false;
    bool fail_flushes = false;  // flush() and so send_some() fail
    // What poll_fd() tells: with one (>= 0) the stream counts as duplex, whose reads never
    // wait (a script's do not, but for its pauses).
    int descriptor = -1;
    struct Close {
        Duration linger;
        std::size_t written;  // bytes written before it
    };
    std::optional<Close> closed;  // the graceful close, once asked for
    std::optional<Duration> closing;  // the bound of begin_close, once asked for
    bool refuse_close = false;        // begin_close fails: the write under way cannot end
    bool abandoned = false;
    std::function<void()> on_read;  // called as each read starts
    std::function<void()> on_write;  // called as each write starts

    std::size_t steps_left() const noexcept { return steps_.size(); }

private:
    std::expected<std::size_t, IoError> step(std::span<std::uint8_t> buf) {
        ++reads;
        if (on_read) on_read();
        if (steps_.empty()) return 0;
        Step& s = steps_.front();
        if (s.pause.count() > 0) {
            std::this_thread::sleep_for(s.pause);
            s.pause = {};
        }
        if (s.error) {
            const IoErrorKind k = *s.error;
            steps_.pop_front();
            return std::unexpected(IoError{k, 11, "Resource temporarily unavailable"});
        }
        const std::size_t n = std::min(buf.size(), s.bytes.size());
        std::copy_n(s.bytes.begin(), n, buf.begin());
        s.bytes.erase(s.bytes.begin(), s.bytes.begin() + static_cast<std::ptrdiff_t>(n));
        if (s.bytes.empty()) steps_.pop_front();
        return n;
    }

    // Keeps the pollable descriptor's readiness to whether steps are left.
    void mark_readable() noexcept {
        if (pipe_[0] < 0 || marked_ == !steps_.empty()) return;
        std::uint8_t b = 0;
        marked_ = marked_ ? ::read(pipe_[0], &b, 1) != 1 : ::write(pipe_[1], &b, 1) == 1;
    }

    std::deque<Step> steps_;
    int pipe_[2] = {-1, -1};
    bool marked_ = false;
};

// Hands a stream to an owner that will release it, while the test keeps the original.
class BorrowedStream final : public ByteStream {
public:
    explicit BorrowedStream(ByteStream& inner) : inner_(&inner) {}
    std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buf) override { return inner_->read(buf); }
    std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> b) override { return inner_->write(b); }
    std::expected<void, IoError> flush() override { return inner_->flush(); }
    void close_gracefully(Duration linger) noexcept override { inner_->close_gracefully(linger); }
    bool begin_close(Duration bound) noexcept override { return inner_->begin_close(bound); }
    void abandon() noexcept override { inner_->abandon(); }
    int poll_fd() const noexcept override { return inner_->poll_fd(); }

private:
    ByteStream* inner_;
};

}  // namespace corvexa::kesta::test
