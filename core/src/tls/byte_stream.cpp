#include "corvexa/tls/byte_stream.hpp"

#include <algorithm>
#include <cstring>

namespace corvexa::tls {

VoidResult write_all(ByteStream& stream, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        auto n = stream.write(bytes);
        if (!n) {
            if (n.error().kind == IoErrorKind::Interrupted) continue;
            return fail(Error::io(std::move(n.error())));
        }
        if (*n == 0) return fail(Error::io(IoError{IoErrorKind::WriteZero, 0, "failed to write whole buffer"}));
        bytes = bytes.subspan(std::min(*n, bytes.size()));
    }
    return {};
}

std::expected<std::size_t, IoError> BufferedReader::read(std::span<std::uint8_t> buf) {
    if (buf.empty()) return 0;
    if (pos_ == end_) {
        // A request at least as large as the buffer bypasses it.
        ++inner_reads_;
        if (buf.size() >= kCapacity) return inner_->read(buf);
        auto n = inner_->read(buf_);
        if (!n) return n;
        pos_ = 0;
        end_ = std::min(*n, kCapacity);
        if (end_ == 0) return 0;
    }
    const std::size_t n = std::min(buf.size(), end_ - pos_);
    std::memcpy(buf.data(), buf_.data() + pos_, n);
    pos_ += n;
    return n;
}

std::expected<std::size_t, IoError> BufferedReader::fill() {
    if (pos_ > 0) {
        std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    if (end_ == kCapacity) return std::unexpected(IoError{IoErrorKind::InvalidInput, 0, "read buffer full"});
    ++inner_reads_;
    auto n = inner_->read(std::span(buf_).subspan(end_));
    if (n) end_ += std::min(*n, kCapacity - end_);
    return n;
}

}  // namespace corvexa::tls
