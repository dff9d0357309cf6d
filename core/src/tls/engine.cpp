#include "tls/engine.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <new>

#include <fmt/format.h>

namespace corvexa::tls {
namespace {

// Plaintext already made into records is let go of once at least this much can be.
constexpr std::size_t kCompactAt = 16 * 1024;

}  // namespace

std::string openssl_error_text(std::string_view fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

TlsEngine::~TlsEngine() {
    if (ssl_ != nullptr) SSL_free(ssl_);
}

bool TlsEngine::attach(SSL* ssl) noexcept {
    ssl_ = ssl;
    in_ = BIO_new(BIO_s_mem());
    made_ = BIO_new(BIO_s_mem());
    if (in_ == nullptr || made_ == nullptr) {
        BIO_free(in_);
        BIO_free(made_);
        in_ = made_ = nullptr;
        return false;
    }
    // An empty input is "more to come" until the socket's input ends.
    BIO_set_mem_eof_return(in_, -1);
    SSL_set_bio(ssl_, in_, made_);
    return true;
}

TlsEngine::HandshakeStep TlsEngine::handshake() {
    ERR_clear_error();
    errno = 0;
    const int ret = SSL_connect(ssl_);
    HandshakeStep step{ret == 1, ret == 1 ? SSL_ERROR_NONE : code_of(ret), false};
    step.out_of_memory = !collect();
    return step;
}

std::expected<void, IoError> TlsEngine::feed(std::span<const std::uint8_t> ciphertext) {
    if (ciphertext.empty()) return {};
    // The engine's bounds hold whatever its transport does: what one read decrypts and
    // what the answers of one step add to the output.
    if (ciphertext.size() > kInputStep)
        return std::unexpected(IoError{IoErrorKind::InvalidInput, 0,
                                       fmt::format("TLS input of {} bytes refused: one step takes at most {}",
                                                   ciphertext.size(), kInputStep)});
    if (!wants_input())
        return std::unexpected(IoError{IoErrorKind::InvalidInput, 0,
                                       fmt::format("TLS input refused: {} bytes wait for the socket (bound {})",
                                                   output_waiting(), kOutputBound)});
    if (BIO_write(in_, ciphertext.data(), static_cast<int>(ciphertext.size())) != static_cast<int>(ciphertext.size()))
        return std::unexpected(IoError{IoErrorKind::OutOfMemory, 0, "no memory for TLS input"});
    return {};
}

void TlsEngine::input_ended() noexcept { BIO_set_mem_eof_return(in_, 0); }

std::expected<std::optional<std::size_t>, IoError> TlsEngine::read(std::span<std::uint8_t> buf) {
    ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    const int ret = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
    const int code = ret == 1 ? SSL_ERROR_NONE : code_of(ret);
    // The failure is read off OpenSSL before what the read made it send (an alert for that
    // failure among it) is collected. Output without memory to move it stays in OpenSSL's
    // BIO for the next collect.
    std::optional<IoError> failed;
    if (code != SSL_ERROR_NONE && code != SSL_ERROR_ZERO_RETURN && code != SSL_ERROR_WANT_READ) failed = error_of(code);
    (void)collect();
    if (failed) return std::unexpected(std::move(*failed));
    if (ret == 1) return n;
    if (code == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
    return std::nullopt;
}

void TlsEngine::write(std::span<const std::uint8_t> bytes) {
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    ends_.push_back(pending_.size());
}

std::expected<void, IoError> TlsEngine::seal() {
    while (encrypted_ < pending_.size() && output_waiting() < kSealAhead) {
        ERR_clear_error();
        errno = 0;
        std::size_t written = 0;
        const int ret = SSL_write_ex(ssl_, pending_.data() + encrypted_, next_record(), &written);
        // Over memory BIOs only a broken session fails a write: none waits.
        if (ret != 1) return std::unexpected(error_of(code_of(ret)));
        encrypted_ += written;
        if (!collect()) return std::unexpected(IoError{IoErrorKind::OutOfMemory, 0, "no memory for TLS output"});
    }
    return {};
}

void TlsEngine::close_notify() noexcept {
    ERR_clear_error();
    (void)SSL_shutdown(ssl_);
    ERR_clear_error();
    (void)collect();
}

void TlsEngine::consumed(std::size_t n) noexcept {
    out_sent_ += std::min(n, output_waiting());
    if (out_sent_ == out_.size()) {
        out_.clear();
        out_sent_ = 0;
    }
}

bool TlsEngine::collect() noexcept {
    const std::size_t n = BIO_ctrl_pending(made_);
    if (n == 0) return true;
    if (out_sent_ != 0) {
        out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(out_sent_));
        out_sent_ = 0;
    }
    const std::size_t at = out_.size();
    try {
        out_.resize(at + n);
    } catch (const std::bad_alloc&) {
        return false;
    }
    const int got = BIO_read(made_, out_.data() + at, static_cast<int>(n));
    out_.resize(at + static_cast<std::size_t>(std::max(got, 0)));
    return true;
}

std::size_t TlsEngine::next_record() const noexcept {
    const std::size_t limit = std::min(pending_.size(), encrypted_ + kRecordPlaintext);
    const auto past = std::upper_bound(ends_.begin(), ends_.end(), limit);
    if (past != ends_.begin() && *std::prev(past) > encrypted_) return *std::prev(past) - encrypted_;
    return limit - encrypted_;
}

bool TlsEngine::at_write_end() const noexcept {
    return encrypted_ == 0 || std::binary_search(ends_.begin(), ends_.end(), encrypted_);
}

void TlsEngine::cut_after_current_write() noexcept {
    const std::size_t keep = at_write_end() ? encrypted_ : *std::upper_bound(ends_.begin(), ends_.end(), encrypted_);
    util::secure_wipe(pending_.data() + keep, pending_.size() - keep);
    pending_.resize(keep);
    ends_.erase(std::upper_bound(ends_.begin(), ends_.end(), keep), ends_.end());
}

void TlsEngine::discard_pending() noexcept {
    util::secure_wipe(pending_.data(), pending_.size());
    pending_.clear();
    ends_.clear();
    encrypted_ = 0;
}

void TlsEngine::discard_output() noexcept {
    discard_pending();
    out_.clear();
    out_sent_ = 0;
}

void TlsEngine::compact() noexcept {
    // `encrypted_` of 0 must still mean that no write() has begun: the cut is at an end.
    const auto past = std::upper_bound(ends_.begin(), ends_.end(), encrypted_);
    if (past == ends_.begin()) return;
    const std::size_t cut = *std::prev(past);
    if (cut < kCompactAt || cut < pending_.size() / 2) return;
    util::secure_wipe(pending_.data(), cut);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(cut));
    ends_.erase(ends_.begin(), past);
    for (std::size_t& e : ends_) e -= cut;
    encrypted_ -= cut;
}

int TlsEngine::code_of(int ret) const noexcept {
    const int saved_errno = errno;
    const int code = SSL_get_error(ssl_, ret);
    errno = saved_errno;
    return code;
}

IoError TlsEngine::error_of(int code) {
    const int saved_errno = errno;
    switch (code) {
        case SSL_ERROR_SYSCALL:
            if (saved_errno != 0 && ERR_peek_error() == 0) return IoError::from_errno(saved_errno);
            ERR_clear_error();
            return IoError{IoErrorKind::UnexpectedEof, 0, "peer closed connection without sending TLS close_notify"};
        case SSL_ERROR_SSL: {
            const unsigned long e = ERR_peek_error();
            if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                ERR_clear_error();
                return IoError{IoErrorKind::UnexpectedEof, 0, "peer closed connection without sending TLS close_notify"};
            }
            return IoError{IoErrorKind::InvalidData, 0, openssl_error_text("TLS protocol error")};
        }
        default: ERR_clear_error(); return IoError{IoErrorKind::Other, 0, fmt::format("TLS error code {}", code)};
    }
}

}  // namespace corvexa::tls
