#include <gtest/gtest.h>

#include <set>

#include "corvexa/kesta/framing.hpp"
#include "corvexa/observability/log.hpp"
#include "kesta/script_stream.hpp"

using namespace corvexa;
using namespace corvexa::kesta;
using namespace std::chrono_literals;
using test::Bytes;
using test::frame_bytes;
using test::ScriptStream;

namespace {

Result<FrameRead> read_one(ByteReader& r, Bytes& buf, Duration stall = Duration::from_millis(1000)) {
    return read_frame_into_with_stall_timeout(r, buf, stall);
}

std::string error_text(const Result<FrameRead>& r) { return r ? std::string("ok") : r.error().display(); }

}  // namespace

TEST(Framing, WritesFramesWholeThroughPartialWrites) {
    ScriptStream s;
    Bytes payload(255);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(write_raw_frame(s, 22, payload));
    EXPECT_EQ(s.written, frame_bytes(22, payload));
    EXPECT_EQ(s.flushes, 1);

    s.written.clear();
    ASSERT_TRUE(write_raw_frame_no_flush(s, 10, {}));
    EXPECT_EQ(s.written, (Bytes{0, 10}));
    EXPECT_EQ(s.flushes, 1);
}

TEST(Framing, OversizedPayloadIsRefusedBeforeAnyByte) {
    ScriptStream s;
    const Bytes payload(256, 1);
    for (auto write : {&write_raw_frame, &write_raw_frame_no_flush}) {
        auto r = write(s, 21, payload);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "stream error (ProtocolError): frame payload too large: 256 bytes (max 255)");
    }
    EXPECT_TRUE(s.written.empty());
    EXPECT_EQ(s.flushes, 0);

    s.fail_writes = true;
    auto r = write_raw_frame(s, 10, Bytes{0});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<Error::Io>());
}

TEST(Framing, ReadsFramesBackToBack) {
    ScriptStream s;
    Bytes full(255, 7);
    Bytes stream = frame_bytes(3, {});
    for (const Bytes& f : {frame_bytes(22, full), frame_bytes(10, {0})}) stream.insert(stream.end(), f.begin(), f.end());
    s.bytes(stream);
    BufferedReader reader(s);
    Bytes buf;
    buf.reserve(255);
    const auto* data = buf.data();

    auto r = read_one(reader, buf);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(r->kind, FrameRead::Kind::Frame);
    EXPECT_EQ(r->code, kvbe::StreamMsgType::Metadata);
    EXPECT_EQ(r->payload_len, 0u);
    EXPECT_TRUE(buf.empty());

    r = read_one(reader, buf);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, kvbe::StreamMsgType::Trade);
    EXPECT_EQ(buf, full);
    r = read_one(reader, buf);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, kvbe::StreamMsgType::Ping);
    EXPECT_EQ(buf, Bytes{0});
    EXPECT_EQ(buf.data(), data);  // never reallocated

    r = read_one(reader, buf);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, FrameRead::Kind::Closed);
    EXPECT_EQ(s.reads, 2);  // one fill of the buffer, one end of stream
}

TEST(Framing, BufferedReadsGiveTheSameFramesHoweverTheBytesArrive) {
    Bytes full(255);
    for (std::size_t i = 0; i < full.size(); ++i) full[i] = static_cast<std::uint8_t>(i);
    const std::vector<std::pair<std::uint8_t, Bytes>> frames{
        {21, {0x12, 0xB3, 0x4D}}, {10, {}}, {99, {1, 2}}, {22, full}, {25, {0xD0}}, {3, {}}};
    Bytes stream;
    for (const auto& [code, payload] : frames) {
        const Bytes f = frame_bytes(code, payload);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    // Reads of these sizes, the last one repeated: frames whole in the buffer, cut
    // between header and payload, inside the header, or one byte at a time.
    const std::vector<std::vector<std::size_t>> chunkings{{stream.size()}, {1}, {3, 2}, {7}, {255}, {4, 300}};
    for (const auto& sizes : chunkings) {
        ScriptStream s;
        std::size_t reads = 0;
        for (std::size_t at = 0, i = 0; at < stream.size(); ++reads) {
            const std::size_t n = std::min(sizes[std::min(i++, sizes.size() - 1)], stream.size() - at);
            s.bytes(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                          stream.begin() + static_cast<std::ptrdiff_t>(at + n)));
            at += n;
        }
        BufferedReader reader(s);
        Bytes buf;
        for (const auto& [code, payload] : frames) {
            auto r = read_frame_into_with_stall_timeout(reader, buf, Duration::from_millis(1000));
            ASSERT_TRUE(r) << error_text(r);
            ASSERT_EQ(r->payload_len, payload.size()) << sizes[0];
            if (code == 99) {
                EXPECT_EQ(r->kind, FrameRead::Kind::Skipped);
                continue;
            }
            EXPECT_EQ(r->kind, FrameRead::Kind::Frame);
            EXPECT_EQ(static_cast<int>(r->code), code);
            EXPECT_EQ(buf, payload) << sizes[0];
        }
        auto end = read_frame_into_with_stall_timeout(reader, buf, Duration::from_millis(1000));
        ASSERT_TRUE(end);
        EXPECT_EQ(end->kind, FrameRead::Kind::Closed);
        EXPECT_EQ(s.reads, static_cast<int>(reads) + 1);  // each piece read once, then the end
    }
}

TEST(Framing, EveryKnownCodeIsAFrameAndEveryOtherIsSkipped) {
    const std::set<int> known{0, 1, 2, 3, 4, 10, 11, 12, 13, 20, 21, 22, 23, 24, 25, 30, 31, 32, 40, 51, 52, 53, 54};
    for (int code = 0; code < 256; ++code) {
        ScriptStream s;
        s.bytes(frame_bytes(static_cast<std::uint8_t>(code), {1, 2, 3, 4})).bytes(frame_bytes(10, {0}));
        Bytes buf;
        log::Capture capture;
        auto r = read_one(s, buf);
        ASSERT_TRUE(r);
        if (known.contains(code)) {
            EXPECT_EQ(r->kind, FrameRead::Kind::Frame) << code;
            EXPECT_EQ(static_cast<int>(r->code), code);
            EXPECT_EQ(capture.count(log::Level::Debug, "corvexa::kesta::framing"), 0u);
        } else {
            EXPECT_EQ(r->kind, FrameRead::Kind::Skipped) << code;
            const auto events = capture.events();
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].message, "skipping unknown KESTA message code");
            EXPECT_EQ(events[0].field_text("code"), std::to_string(code));
            EXPECT_EQ(events[0].field_text("payload_len"), "4");
        }
        // Either way the next read starts at the next frame.
        r = read_one(s, buf);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->code, kvbe::StreamMsgType::Ping);
    }
}

TEST(Framing, EndOfStreamInsideAFrameIsAProtocolError) {
    struct Case { Bytes bytes; std::string text; };
    const Case cases[] = {
        {{5}, "stream error (ProtocolError): truncated KESTA header: got 1 byte(s), expected 2"},
        {{10, 21, 1, 2, 3}, "stream error (ProtocolError): EOF mid-payload: got 3 of 10 bytes"},
        {{10, 21}, "stream error (ProtocolError): EOF mid-payload: got 0 of 10 bytes"},
    };
    for (const Case& c : cases) {
        ScriptStream s;
        s.bytes(c.bytes);
        Bytes buf;
        EXPECT_EQ(error_text(read_one(s, buf)), c.text);
    }
    // An unexpected-end-of-file error after one header byte reads the same as a 0-byte read.
    ScriptStream s;
    s.bytes({5}).error(IoErrorKind::UnexpectedEof);
    Bytes buf;
    EXPECT_EQ(error_text(read_one(s, buf)), cases[0].text);
}

TEST(Framing, IdleTimeoutIsAnIoErrorAndLeavesTheStreamUsable) {
    for (auto kind : {IoErrorKind::WouldBlock, IoErrorKind::TimedOut}) {
        ScriptStream s;
        s.error(kind).bytes(frame_bytes(10, {0}));
        Bytes buf;
        auto r = read_one(s, buf, Duration::zero());
        ASSERT_FALSE(r);
        ASSERT_TRUE(r.error().is<Error::Io>());
        EXPECT_EQ(r.error().get_if<Error::Io>()->error.kind, kind);
        r = read_one(s, buf, Duration::zero());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->code, kvbe::StreamMsgType::Ping);
    }
}

TEST(Framing, InterruptedReadsAreRetriedAndOtherErrorsPassThrough) {
    ScriptStream s;
    s.error(IoErrorKind::Interrupted).bytes({1}).error(IoErrorKind::Interrupted).bytes({10}).error(IoErrorKind::Interrupted).bytes({0});
    Bytes buf;
    auto r = read_one(s, buf, Duration::zero());
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(r->code, kvbe::StreamMsgType::Ping);

    ScriptStream reset;
    reset.bytes({4, 21, 1}).error(IoErrorKind::ConnectionReset);
    r = read_one(reset, buf);
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is<Error::Io>());
    EXPECT_EQ(r.error().get_if<Error::Io>()->error.kind, IoErrorKind::ConnectionReset);

    ScriptStream eof;
    eof.bytes({4, 21, 1}).error(IoErrorKind::UnexpectedEof);
    r = read_one(eof, buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<Error::Io>());  // inside the payload, not the header's EOF rule
}

TEST(Framing, StallInsideAFrameFailsAtTheLimit) {
    // A zero stall limit fails at the first time-out inside a frame; in the payload even
    // before any payload byte has arrived.
    ScriptStream header;
    header.bytes({4}).error(IoErrorKind::WouldBlock);
    Bytes buf;
    EXPECT_EQ(error_text(read_one(header, buf, Duration::zero())),
              "stream error (ProtocolError): mid-header read timeout after 1 of 2 byte(s) without progress for 0 ms: "
              "Resource temporarily unavailable (os error 11)");

    ScriptStream payload;
    payload.bytes({4, 21}).error(IoErrorKind::TimedOut);
    EXPECT_EQ(error_text(read_one(payload, buf, Duration::zero())),
              "stream error (ProtocolError): mid-payload read timeout after 0 of 4 byte(s) without progress for 0 ms: "
              "Resource temporarily unavailable (os error 11)");

    // Time-outs without progress accumulate until the limit, measured from the first one.
    ScriptStream slow;
    slow.bytes({4, 21, 9});
    for (int i = 0; i < 10; ++i) slow.error(IoErrorKind::WouldBlock, 10ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_text(read_one(slow, buf, Duration::from_millis(35))),
              "stream error (ProtocolError): mid-payload read timeout after 1 of 4 byte(s) without progress for 35 ms: "
              "Resource temporarily unavailable (os error 11)");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 35ms);
}

TEST(Framing, EachByteRestartsTheStallClock) {
    // Every byte comes after two 40 ms time-outs: the second is 40 ms after the one that
    // armed the deadline, well within the 150 ms limit, though the whole frame takes far
    // longer than the limit.
    ScriptStream s;
    for (std::uint8_t b : frame_bytes(21, {1, 2, 3, 4})) {
        s.error(IoErrorKind::WouldBlock, 40ms).error(IoErrorKind::WouldBlock, 40ms);
        s.bytes({b});
    }
    Bytes buf;
    const auto limit = Duration::from_millis(150);
    // The leading time-outs before the first header byte are idle wake-ups.
    auto r = read_one(s, buf, limit);
    ASSERT_FALSE(r);
    r = read_one(s, buf, limit);
    ASSERT_FALSE(r);
    const auto start = std::chrono::steady_clock::now();
    r = read_one(s, buf, limit);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(buf, (Bytes{1, 2, 3, 4}));
    EXPECT_GT(std::chrono::steady_clock::now() - start, 150ms);
}
