#pragma once
// The TLS client session of a TlsStream, apart from its socket: ciphertext in, plaintext
// and ciphertext out. OpenSSL runs over two memory BIOs, so no call of it ever waits or
// leaves a record half written; the transport (the stream) moves the bytes between the
// engine and its socket, and decides when.
//
// Each step is bounded in what it takes and makes:
// - a read decrypts only what was fed to it already: the records it holds, the data-less
//   ones (key updates, tickets) among them, whose answers it adds to the output;
// - a feed is one socket read of at most kInputStep bytes, and nothing is fed while
//   wants_input() is false: kOutputBound or more waits in the output, which only the
//   socket taking it lowers; feed refuses input past either;
// - a seal makes records of the written plaintext while less than kSealAhead waits in the
//   output, each of at most kRecordPlaintext bytes, ending at a write()'s end where one
//   fits in it.
// So what the writes make stays under kSealAhead plus a record, and what the reads make
// under kOutputBound plus the answers to one feed.
#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvexa/error.hpp"
#include "corvexa/util/secret.hpp"

namespace corvexa::tls {

// The oldest queued OpenSSL error as text, or `fallback` when the queue is empty; the queue
// is cleared.
std::string openssl_error_text(std::string_view fallback);

class TlsEngine {
public:
    // The most plaintext a record carries: about one TCP segment, so that a server that
    // reads a little at a time can decrypt (and answer) each record as it comes, whatever
    // the socket's buffer holds ahead of it; a whole 16 KiB record reaches the server only
    // whole. Commands are small, so the records' overhead stays under 2 %.
    static constexpr std::size_t kRecordPlaintext = 1400;
    // Records of writes are made only while less than this waits in the output.
    static constexpr std::size_t kSealAhead = 16 * 1024;
    // The output past which nothing more is fed: what reads make waits for the socket
    // behind it, so a server that asks for answers and reads none holds no more.
    static constexpr std::size_t kOutputBound = 256 * 1024;
    // One feed at most: a whole record of the most plaintext TLS allows, with its header and
    // what its protection adds.
    static constexpr std::size_t kInputStep = 16 * 1024 + 5 + 256;

    TlsEngine() = default;
    ~TlsEngine();
    TlsEngine(const TlsEngine&) = delete;
    TlsEngine& operator=(const TlsEngine&) = delete;

    // Takes `ssl` (made and set up by the caller: its context, server name, verification)
    // and puts it over memory BIOs; false when there was no memory for them, the SSL freed
    // all the same.
    bool attach(SSL* ssl) noexcept;
    SSL* ssl() const noexcept { return ssl_; }

    // One step of the handshake over what was fed: true once it is done. `code` is the
    // SSL_get_error of a step that is not done (SSL_ERROR_WANT_READ: feed more); its flights,
    // an alert of its failure among them, are in the output.
    struct HandshakeStep {
        bool done = false;
        int code = 0;
        bool out_of_memory = false;
    };
    HandshakeStep handshake();

    // ---- ciphertext in ----
    // Whether the transport may feed another step: less than kOutputBound waits in the output.
    bool wants_input() const noexcept { return output_waiting() < kOutputBound; }
    // What one socket read brought. Refused (InvalidInput, nothing taken) past kInputStep
    // bytes, or while wants_input() is false, so the engine's bounds never rest on its
    // transport.
    std::expected<void, IoError> feed(std::span<const std::uint8_t> ciphertext);
    // The socket's input ended: what follows a record cut short, or no close message, fails.
    void input_ended() noexcept;

    // ---- plaintext out ----
    // Decrypts what was fed, records without data included, and adds what they make it send
    // (answers, an alert) to the output. The bytes of data it gave (at least one), 0 at the
    // server's close message, none when it holds no whole record of data (it needs more
    // input), or the session's failure. Whole records already fed never wait for another
    // feed: none means none is held.
    std::expected<std::optional<std::size_t>, IoError> read(std::span<std::uint8_t> buf);

    // ---- plaintext in ----
    // Gathers `bytes` as one write(): a record ends at its end where one can.
    void write(std::span<const std::uint8_t> bytes);
    // Makes gathered plaintext into records while less than kSealAhead waits in the output.
    std::expected<void, IoError> seal();
    // The close message, into the output behind what is there.
    void close_notify() noexcept;

    // ---- ciphertext out ----
    std::span<const std::uint8_t> output() const noexcept { return {out_.data() + out_sent_, output_waiting()}; }
    // The first `n` bytes of output() have left (n at most their count).
    void consumed(std::size_t n) noexcept;
    std::size_t output_waiting() const noexcept { return out_.size() - out_sent_; }
    // Plaintext gathered and not yet made into records.
    std::size_t unsealed() const noexcept { return pending_.size() - encrypted_; }
    std::size_t unsent() const noexcept { return unsealed() + output_waiting(); }
    // The plaintext held, made into records or not: compact() keeps it from growing with
    // what has left.
    std::size_t plaintext_held() const noexcept { return pending_.size(); }
    // Moves what OpenSSL made into the output: false when there was no memory for it, which
    // leaves it where it was.
    bool collect() noexcept;

    // ---- ending the writes ----
    // Drops the plaintext past the end of the write() whose bytes began to be made into
    // records: that rest is kept, since the records made of it already are counted by
    // OpenSSL and go out whole (a record left out would break every one after it).
    void cut_after_current_write() noexcept;
    // Drops the gathered plaintext (wiped, since it may hold a login payload).
    void discard_pending() noexcept;
    // Drops the gathered plaintext and the output.
    void discard_output() noexcept;
    // Lets go of the plaintext already made into records once it is much, so a buffer that
    // never empties whole does not grow; cut at a write() end only.
    void compact() noexcept;

    // SSL_get_error of a failed OpenSSL call, errno left as the call left it.
    int code_of(int ret) const noexcept;
    // The I/O error of a failed SSL_read_ex / SSL_write_ex, from its code_of(); never one
    // that asks to wait, which OpenSSL over memory BIOs gives a read only for more input,
    // and a write never.
    static IoError error_of(int code);

private:
    // The next record's bytes from `encrypted_`: up to the last write() end that fits in one
    // record, or one record's worth when no end does.
    std::size_t next_record() const noexcept;
    bool at_write_end() const noexcept;

    SSL* ssl_ = nullptr;
    BIO* in_ = nullptr;    // ciphertext fed, for OpenSSL; owned by `ssl_`
    BIO* made_ = nullptr;  // ciphertext OpenSSL made, until moved to `out_`; owned by `ssl_`
    // May hold a login payload: wiped before release.
    std::vector<std::uint8_t, util::WipingAllocator<std::uint8_t>> pending_;
    // Where each write() into `pending_` ended, in order.
    std::vector<std::size_t> ends_;
    std::size_t encrypted_ = 0;  // bytes of `pending_` made into records
    // Ciphertext in the order OpenSSL made it; the first `out_sent_` bytes have left.
    std::vector<std::uint8_t> out_;
    std::size_t out_sent_ = 0;
};

}  // namespace corvexa::tls
