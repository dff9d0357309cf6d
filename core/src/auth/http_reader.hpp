#pragma once
// The login's HTTP/1.1 response reader: fed the bytes of one connection as they arrive, it
// gives the final response head and, for a 2xx status, the body, or says why it cannot.
// Its outcome depends on the bytes alone, never on how they were cut into reads.
//
// What it accepts: CRLF line ends only (a bare CR or LF anywhere in a head, a chunk line
// or a trailer is malformed); obsolete line folding in a field, read as one space; a
// Content-Length that is one decimal number, given any number of times or as a list, as
// long as every value is the same; informational (1xx) heads before the final one, which
// are skipped (101 is final: nothing after it is HTTP). A 2xx body is framed by chunked
// transfer coding alone, else by Content-Length, else by the end of the connection, and
// then only by a clean end: over TLS a connection that ends without the close alert may
// have been cut by anyone on the path (RFC 9112, section 9.8); a 204 has none. Bytes
// after the end of the response are ignored.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvexa/util/secret.hpp"

namespace corvexa::auth::detail {

// A response head longer than this is not one a login server sends.
inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;

struct ResponseHead {
    std::uint16_t status = 0;
    std::optional<std::uint64_t> content_length;
    // The transfer codings of every Transfer-Encoding field, in order, in lower case.
    std::vector<std::string> transfer_codings;
    // Every field in order: the name in lower case, the value without surrounding white
    // space, each obsolete line fold replaced by one space.
    std::vector<std::pair<std::string, std::string>> fields;
    bool operator==(const ResponseHead&) const = default;
};

class HttpResponseReader {
public:
    // NeedMore: feed more bytes, or finish(clean) when the peer has closed.
    // Done: head() holds the final head; for a 2xx status the body was read whole
    //       (body_complete()) or is unreadable (failure() says why).
    // Failed: no response could be read; failure() is the transport failure's text.
    enum class State : std::uint8_t { NeedMore, Done, Failed };

    // `max_body`: a longer body, or a chunk announcing more, is unreadable.
    explicit HttpResponseReader(std::size_t max_body) : max_body_(max_body) {}

    // The next bytes of the connection. Once Done or Failed, bytes change nothing.
    State feed(std::string_view bytes);
    // The peer closed the connection; `clean` when it did so properly: over TLS, after its
    // close alert (a plain TCP connection has no other end). A clean end ends a body that
    // runs to the close, an unclean one leaves it unreadable; anything else still being
    // read was cut short either way.
    State finish(bool clean);

    State state() const noexcept { return state_; }
    const ResponseHead& head() const noexcept { return head_; }
    bool body_complete() const noexcept { return body_complete_; }
    // The body read so far; whole once body_complete().
    const util::SecretString& body() const noexcept { return body_; }
    util::SecretString take_body() noexcept { return std::move(body_); }
    // Why the response or its body could not be read; it never quotes the input.
    const std::string& failure() const noexcept { return failure_; }

private:
    enum class Phase : std::uint8_t {
        StatusLine, Fields,                          // a head
        Length, ToClose,                             // a body by its length, or to the close
        ChunkSize, ChunkData, ChunkCr, ChunkLf, Trailers,
        End,
    };

    State fail(std::string text);
    State body_unreadable(std::string reason);
    State body_done();
    std::size_t take_line(std::string_view bytes, bool& complete);
    bool head_line(std::string_view line);
    bool field_line(std::string_view line, std::vector<std::pair<std::string, std::string>>& into);
    State head_end();
    bool chunk_size_line(std::string_view line);

    std::size_t max_body_;
    State state_ = State::NeedMore;
    Phase phase_ = Phase::StatusLine;
    ResponseHead head_;
    bool body_complete_ = false;
    util::SecretString body_;
    std::string failure_;
    std::string line_;                 // the line being read, without its end
    std::size_t line_budget_ = kMaxHeadBytes;  // bytes the head, or the chunk framing, may still take
    std::uint64_t remaining_ = 0;      // of a chunk's data, or of a Content-Length body
    std::vector<std::pair<std::string, std::string>> trailers_;
};

}  // namespace corvexa::auth::detail
