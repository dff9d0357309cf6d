// The login's HTTP/1.1 response reader on hostile framings: each case is read whole, a
// byte at a time and cut in two at every place, and must come out the same every way.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "auth/http_reader.hpp"

using corvexa::auth::detail::HttpResponseReader;
using corvexa::auth::detail::kMaxHeadBytes;
using State = HttpResponseReader::State;

namespace http_reader {

struct Outcome {
    State state = State::NeedMore;
    std::uint16_t status = 0;
    bool complete = false;
    std::string body;
    std::string failure;
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << "{state " << static_cast<int>(o.state) << ", status " << o.status << ", complete " << o.complete
              << ", body \"" << o.body << "\", failure \"" << o.failure << "\"}";
}

// Feeds the pieces in order, then tells the reader the peer closed if it still wants more,
// cleanly or not.
Outcome read_pieces(const std::vector<std::string_view>& pieces, std::size_t max_body, bool clean) {
    HttpResponseReader reader(max_body);
    for (const auto p : pieces) reader.feed(p);
    if (reader.state() == State::NeedMore) reader.finish(clean);
    Outcome o{reader.state(), reader.head().status, reader.body_complete(), std::string(reader.body().view()),
              reader.failure()};
    if (o.state == State::Failed) o.status = 0;  // no head to speak of
    return o;
}

// The outcome of the bytes read whole, after checking that every other cut gives it too.
Outcome read_every_way(std::string_view bytes, std::size_t max_body, bool clean = true) {
    const Outcome whole = read_pieces({bytes}, max_body, clean);
    std::vector<std::string_view> bytewise;
    for (std::size_t i = 0; i < bytes.size(); ++i) bytewise.push_back(bytes.substr(i, 1));
    EXPECT_EQ(read_pieces(bytewise, max_body, clean), whole) << "a byte at a time";
    if (bytes.size() <= 1024) {
        for (std::size_t cut = 1; cut < bytes.size(); ++cut)
            EXPECT_EQ(read_pieces({bytes.substr(0, cut), bytes.substr(cut)}, max_body, clean), whole)
                << "cut at " << cut;
    }
    return whole;
}

Outcome ok(std::uint16_t status, std::string body) { return {State::Done, status, true, std::move(body), {}}; }
Outcome unreadable(std::uint16_t status, std::string why) { return {State::Done, status, false, {}, std::move(why)}; }
Outcome failed(std::string why) { return {State::Failed, 0, false, {}, std::move(why)}; }

const std::string kHead = "HTTP/1.1 200 OK\r\n";
const std::string kChunked = kHead + "Transfer-Encoding: chunked\r\n\r\n";
const Outcome kMalformedHead = failed("malformed response head");
const Outcome kBadChunks = unreadable(200, "malformed chunked framing");
const Outcome kTooLarge = unreadable(200, "the body exceeds the size limit");
const Outcome kCutShort = unreadable(200, "the body was cut short");

struct Case {
    const char* what;
    std::string bytes;
    Outcome want;
    std::size_t max_body = 64;
    bool clean_end = true;  // the connection ends with the TLS close alert
};

template <std::size_t N>
void check_all(const Case (&cases)[N]) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(read_every_way(c.bytes, c.max_body, c.clean_end), c.want);
    }
}

TEST(HttpResponseReader, ContentLengthFraming) {
    const Case cases[] = {
        {"a length", kHead + "Content-Length: 5\r\n\r\nhello", ok(200, "hello")},
        {"bytes after the length are ignored", kHead + "Content-Length: 2\r\n\r\nhello", ok(200, "he")},
        {"leading zeros", kHead + "Content-Length: 005\r\n\r\nhello", ok(200, "hello")},
        {"the same length twice", kHead + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", ok(200, "hello")},
        {"a list of one repeated value", kHead + "Content-Length: 5, 5 ,5\r\n\r\nhello", ok(200, "hello")},
        {"a list folded over two lines", kHead + "Content-Length: 5,\r\n 5\r\n\r\nhello", ok(200, "hello")},
        {"a list of two values", kHead + "Content-Length: 5, 6\r\n\r\nhello!", kMalformedHead},
        {"two fields that differ", kHead + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", kMalformedHead},
        {"negative", kHead + "Content-Length: -5\r\n\r\nhello", kMalformedHead},
        {"signed", kHead + "Content-Length: +5\r\n\r\nhello", kMalformedHead},
        {"hex", kHead + "Content-Length: 0x5\r\n\r\nhello", kMalformedHead},
        {"a fraction", kHead + "Content-Length: 5.0\r\n\r\nhello", kMalformedHead},
        {"empty", kHead + "Content-Length:\r\n\r\nhello", kMalformedHead},
        {"past 64 bits", kHead + "Content-Length: 18446744073709551616\r\n\r\nhello", kMalformedHead},
        {"a bad length on another status", "HTTP/1.1 401 No\r\nContent-Length: 1, 2\r\n\r\n", kMalformedHead},
        {"over the body limit", kHead + "Content-Length: 65\r\n\r\n" + std::string(65, 'x'), kTooLarge},
        {"at the body limit", kHead + "Content-Length: 64\r\n\r\n" + std::string(64, 'x'), ok(200, std::string(64, 'x'))},
        {"cut short", kHead + "Content-Length: 10\r\n\r\nhello", kCutShort},
        {"no length: the close ends it", kHead + "\r\nhello", ok(200, "hello")},
        {"no length, past the limit", kHead + "\r\n" + std::string(65, 'x'), kTooLarge},
        {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\nstray", ok(204, "")},
        {"another status leaves the body unread", "HTTP/1.1 401 No\r\nContent-Length: 9999\r\n\r\nx",
         {State::Done, 401, false, {}, {}}},
    };
    check_all(cases);
}

// Without the close alert the end of the connection may be anyone's: it ends no body, and
// a body framed otherwise is read as with a clean end.
TEST(HttpResponseReader, AnUncleanEndEndsNoBody) {
    const Outcome kUnclean = unreadable(200, "the body ran to an end of the connection without a TLS close");
    const Case cases[] = {
        {"no length", kHead + "\r\nhello", kUnclean, 64, false},
        {"no length, no body yet", kHead + "\r\n", kUnclean, 64, false},
        {"no length, past the limit", kHead + "\r\n" + std::string(65, 'x'), kTooLarge, 64, false},
        {"a length read whole", kHead + "Content-Length: 5\r\n\r\nhello", ok(200, "hello"), 64, false},
        {"a length cut short", kHead + "Content-Length: 10\r\n\r\nhello", kCutShort, 64, false},
        {"chunks read whole", kChunked + "5\r\nhello\r\n0\r\n\r\n", ok(200, "hello"), 64, false},
        {"chunks cut short", kChunked + "5\r\nhel", kCutShort, 64, false},
        {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\n", ok(204, ""), 64, false},
        {"another status", "HTTP/1.1 401 No\r\n\r\nx", {State::Done, 401, false, {}, {}}, 64, false},
        {"a head cut short", kHead + "Content-", failed("connection closed before a response arrived"), 64, false},
    };
    check_all(cases);
}

TEST(HttpResponseReader, ChunkedFraming) {
    const Case cases[] = {
        {"chunks", kChunked + "5\r\nhello\r\n1\r\n!\r\n0\r\n\r\n", ok(200, "hello!")},
        {"upper and lower case hex", kChunked + "A\r\n0123456789\r\na\r\nabcdefghij\r\n0\r\n\r\n",
         ok(200, "0123456789abcdefghij")},
        {"extensions", kChunked + "5;a=1;b=\"x;y\"\r\nhello\r\n0 ; last\r\n\r\n", ok(200, "hello")},
        {"trailers", kChunked + "5\r\nhello\r\n0\r\nX-Check: 1\r\nY: a\r\n b\r\n\r\n", ok(200, "hello")},
        {"a trailer without a colon", kChunked + "5\r\nhello\r\n0\r\nnonsense\r\n\r\n", kBadChunks},
        {"leading zeros", kChunked + "0000000000000000000000005\r\nhello\r\n0\r\n\r\n", ok(200, "hello")},
        {"seventeen digits", kChunked + "10000000000000000\r\nhello\r\n0\r\n\r\n", kBadChunks},
        // The size that wrapped the old arithmetic; what follows would be read as chunks.
        {"a size that wraps", kChunked + "FFFFFFFFFFFFFFFE\r\n5\r\nhello\r\n0\r\n\r\n", kBadChunks},
        {"the largest size", kChunked + "FFFFFFFFFFFFFFFF\r\nhello\r\n0\r\n\r\n", kBadChunks},
        {"a chunk at the limit", kChunked + "40\r\n" + std::string(64, 'x') + "\r\n0\r\n\r\n",
         ok(200, std::string(64, 'x'))},
        {"a chunk past the limit", kChunked + "41\r\n" + std::string(65, 'x') + "\r\n0\r\n\r\n", kBadChunks},
        {"chunks adding up past the limit", kChunked + "40\r\n" + std::string(64, 'x') + "\r\n1\r\nx\r\n0\r\n\r\n",
         kTooLarge},
        {"signed size", kChunked + "+5\r\nhello\r\n0\r\n\r\n", kBadChunks},
        {"negative size", kChunked + "-5\r\nhello\r\n0\r\n\r\n", kBadChunks},
        {"0x prefix", kChunked + "0x5\r\nhello\r\n0\r\n\r\n", kBadChunks},
        {"empty size line", kChunked + "\r\nhello\r\n0\r\n\r\n", kBadChunks},
        {"data longer than its size", kChunked + "5\r\nhello!\r\n0\r\n\r\n", kBadChunks},
        {"no CRLF after the data", kChunked + "5\r\nhello0\r\n\r\n", kBadChunks},
        {"a bare LF after the size", kChunked + "5\nhello\r\n0\r\n\r\n", kBadChunks},
        {"a bare LF after the data", kChunked + "5\r\nhello\n0\r\n\r\n", kBadChunks},
        {"a bare CR in an extension", kChunked + "5;a\rb\r\nhello\r\n0\r\n\r\n", kBadChunks},
        {"no last chunk", kChunked + "5\r\nhello\r\n", kCutShort},
        {"no blank line after the last chunk", kChunked + "5\r\nhello\r\n0\r\n", kCutShort},
        {"cut inside the data", kChunked + "5\r\nhel", kCutShort},
        {"upper-case coding name", kHead + "Transfer-Encoding: Chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", ok(200, "ok")},
        {"with a Content-Length too", kHead + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
         unreadable(200, "both Content-Length and Transfer-Encoding")},
        {"another coding before chunked", kHead + "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
         unreadable(200, "a transfer coding other than chunked alone")},
        {"chunked twice, in two fields",
         kHead + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
         unreadable(200, "a transfer coding other than chunked alone")},
        {"a coding on another status", "HTTP/1.1 403 No\r\nTransfer-Encoding: gzip\r\n\r\n", {State::Done, 403, false, {}, {}}},
    };
    check_all(cases);
}

TEST(HttpResponseReader, HeadSyntax) {
    const std::string body = "Content-Length: 2\r\n\r\nok";
    const Case cases[] = {
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\n" + body, ok(200, "ok")},
        {"no reason phrase", "HTTP/1.1 201\r\n" + body, ok(201, "ok")},
        {"obsolete folding", kHead + "X-Long: a\r\n  b\r\n\tc\r\n" + body, ok(200, "ok")},
        {"a fold before any field", kHead + " X: a\r\n" + body, kMalformedHead},
        {"another version", "HTTP/2 200 OK\r\n" + body, kMalformedHead},
        {"a two-digit status", "HTTP/1.1 20 OK\r\n" + body, kMalformedHead},
        {"a status below 100", "HTTP/1.1 099 OK\r\n" + body, kMalformedHead},
        {"no space after the status", "HTTP/1.1 200OK\r\n" + body, kMalformedHead},
        {"not HTTP", "SSH-2.0-x\r\n\r\n", kMalformedHead},
        {"bare LF line ends", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", kMalformedHead},
        {"a bare LF in a field", kHead + "X: a\nContent-Length: 0\r\n" + body, kMalformedHead},
        {"a bare CR injecting a field", kHead + "X: a\rContent-Length: 0\r\n" + body, kMalformedHead},
        {"a NUL in a value", kHead + std::string("X: a\0b\r\n", 8) + body, kMalformedHead},
        {"space before the colon", kHead + "Content-Length : 2\r\n\r\nok", kMalformedHead},
        {"no colon", kHead + "Content-Length 2\r\n\r\nok", kMalformedHead},
        {"no name", kHead + ": 2\r\n" + body, kMalformedHead},
        {"a separator in the name", kHead + "X(y): 2\r\n" + body, kMalformedHead},
        {"informational heads are skipped",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + kHead + body, ok(200, "ok")},
        {"a malformed informational head", "HTTP/1.1 100 Continue\r\nbad\r\n\r\n" + kHead + body, kMalformedHead},
        {"101 is final", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n" + kHead + body,
         {State::Done, 101, false, {}, {}}},
        {"closed inside the head", kHead + "Content-Le", failed("connection closed before a response arrived")},
        {"closed after an informational head", "HTTP/1.1 100 Continue\r\n\r\n",
         failed("connection closed before a response arrived")},
        {"closed at once", "", failed("connection closed before a response arrived")},
    };
    check_all(cases);
}

TEST(HttpResponseReader, AHeadIsBoundedWhetherOrNotItEnds) {
    // A head of exactly the bound is read; one byte more is refused, ended or not.
    const std::string start = kHead + "X: ";
    const std::string end = "\r\nContent-Length: 2\r\n\r\n";
    const std::string fits = start + std::string(kMaxHeadBytes - start.size() - end.size(), 'a') + end;
    ASSERT_EQ(fits.size(), kMaxHeadBytes);
    EXPECT_EQ(read_every_way(fits + "ok", 64), ok(200, "ok"));
    const Outcome too_large = failed("response head exceeds 65536 bytes");
    const std::string over = start + "a" + fits.substr(start.size());
    EXPECT_EQ(read_every_way(over + "ok", 64), too_large);
    EXPECT_EQ(read_every_way(start + std::string(2 * kMaxHeadBytes, 'a'), 64), too_large);
    // Each informational head has the bound of its own.
    EXPECT_EQ(read_every_way("HTTP/1.1 100 Continue\r\n\r\n" + fits + "ok", 64), ok(200, "ok"));
}

TEST(HttpResponseReader, ChunkFramingIsBounded) {
    // Endless extensions or trailers end the body as unreadable instead of buffering them.
    const Outcome bound = unreadable(200, "the chunk framing exceeds its bound");
    EXPECT_EQ(read_every_way(kChunked + "1;" + std::string(8192, 'e') + "\r\nx\r\n0\r\n\r\n", 64), bound);
    std::string trailers = kChunked + "0\r\n";
    for (int i = 0; i < 1000; ++i) trailers += "X-T: 1\r\n";
    EXPECT_EQ(read_every_way(trailers + "\r\n", 64), bound);
}

TEST(HttpResponseReader, FieldsKeepTheirOrderWithFoldsReadAsOneSpace) {
    HttpResponseReader reader(64);
    ASSERT_EQ(reader.feed(kHead + "X-Long: a  \r\n  b\r\n\t\r\n\tc d\r\nContent-Length: 0\r\nTransfer-Encoding: A, ,b\r\n\r\n"),
              State::Done);
    using Fields = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(reader.head().fields,
              (Fields{{"x-long", "a b c d"}, {"content-length", "0"}, {"transfer-encoding", "A, ,b"}}));
    EXPECT_EQ(reader.head().transfer_codings, (std::vector<std::string>{"a", "b"}));
}

}  // namespace http_reader
