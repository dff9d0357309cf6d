// Parsing, validation, payloads, answer classification and retry judgement of flat files.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cerrno>

#include "corvexa/auth/credentials.hpp"
#include "corvexa/flatfiles/request.hpp"
#include "corvexa/flatfiles/session.hpp"
#include "corvexa/flatfiles/unavailable_reason.hpp"
#include "corvexa/flatfiles/writer.hpp"
#include "corvexa/observability/log.hpp"
#include "corvexa/tls/pinning.hpp"
#include "corvexa/util/cancelled.hpp"

namespace corvexa::flatfiles {
namespace {

Error unavailable(FlatFilesUnavailableReason r) { return Error::FlatFilesUnavailable{std::move(r)}; }
Error auth_rejected(std::uint16_t reason) { return unavailable({FlatFilesUnavailableReason::AuthRejected{reason}}); }

TEST(FlatFileTypes, ParseSecAndReqTypesCaseInsensitivelyWithoutTrimming) {
    EXPECT_EQ(sec_type_from_str("option"), SecType::OPTION);
    EXPECT_EQ(sec_type_from_str("Stock"), SecType::STOCK);
    EXPECT_EQ(sec_type_from_str("INDEX"), SecType::INDEX);
    EXPECT_EQ(sec_type_from_str(" stock").error(), "sec_type must be OPTION, STOCK or INDEX, got \" stock\"");

    EXPECT_EQ(req_type_from_str("trade_quote"), ReqType::TRADE_QUOTE);
    EXPECT_EQ(req_type_from_str("TRADEQUOTE"), ReqType::TRADE_QUOTE);
    EXPECT_EQ(req_type_from_str("OpenInterest"), ReqType::OPEN_INTEREST);
    EXPECT_EQ(req_type_from_str("open_interest"), ReqType::OPEN_INTEREST);
    EXPECT_EQ(req_type_from_str("TRADE QUOTE").error(),
              "req_type must be EOD, QUOTE, OPEN_INTEREST, OHLC, TRADE or TRADE_QUOTE, got \"TRADE QUOTE\"");
}

TEST(FlatFileRequest, ValidatesDates) {
    struct Case {
        std::string_view date;
        const char* error;  // null: valid
    };
    const Case cases[] = {
        {"20240229", nullptr},
        {"20230229", "date \"20230229\" is not a valid Gregorian date"},
        {"18991231", "date \"18991231\" is not a valid Gregorian date"},
        {"2024-01-02", "date \"2024-01-02\" must be YYYYMMDD digits"},
        {"2024010", "date \"2024010\" must be YYYYMMDD digits"},
    };
    for (const auto& c : cases) {
        auto r = validate_date(c.date);
        if (c.error == nullptr) {
            EXPECT_TRUE(r) << c.date;
        } else {
            ASSERT_FALSE(r) << c.date;
            EXPECT_EQ(r.error().display(), Error::config_invalid("flatfiles.date", c.error).display());
        }
    }
}

TEST(FlatFileRequest, ServesFiveDatasetsOnly) {
    int served = 0;
    for (SecType s : {SecType::OPTION, SecType::STOCK, SecType::INDEX})
        for (ReqType r : {ReqType::EOD, ReqType::QUOTE, ReqType::OPEN_INTEREST, ReqType::OHLC, ReqType::TRADE,
                          ReqType::TRADE_QUOTE})
            served += validate_dataset(s, r) ? 1 : 0;
    EXPECT_EQ(served, 5);
    EXPECT_TRUE(validate_dataset(SecType::OPTION, ReqType::OPEN_INTEREST));
    EXPECT_EQ(validate_dataset(SecType::STOCK, ReqType::QUOTE).error().display(),
              Error::config_invalid("flatfiles.dataset", "flat-file service does not serve stock quote").display());
    EXPECT_EQ(validate_dataset(SecType::INDEX, ReqType::EOD).error().display(),
              Error::config_invalid("flatfiles.dataset", "flat-file service does not serve index eod").display());
}

TEST(FlatFileRequest, PayloadsAreExact) {
    EXPECT_EQ(build_flat_file_payload(7, SecType::OPTION, ReqType::EOD, "20240102"),
              "MSG_CODE=217&id=7&start_date=20240102&REQ=1&SEC=OPTION&rth=true&ivl=0");
    const auto v = build_version_payload();
    ASSERT_EQ(v.size(), 53u);
    EXPECT_EQ(std::string(v.begin(), v.begin() + 4), std::string("\0\0\0\x31", 4));
    EXPECT_EQ(std::string(v.begin() + 4, v.end()), R"({"terminal.version":"1.8.6-A","client":"corvexa"})");
}

TEST(FlatFileRequest, ClassifiesAnswerFrames) {
    const auto frame = [](std::uint16_t code, std::int64_t id, std::string payload = "") {
        return FlatFrame{code, id, std::vector<std::uint8_t>(payload.begin(), payload.end())};
    };
    EXPECT_EQ(classify_stream_frame(frame(100, 99), 7, 0), StreamFrameClass::Ignore);
    EXPECT_EQ(classify_stream_frame(frame(217, 7), 7, 0), StreamFrameClass::Chunk);
    EXPECT_EQ(classify_stream_frame(frame(218, 7), 7, 0), StreamFrameClass::End);

    struct Bad {
        FlatFrame f;
        std::string display;
    };
    const Bad bad[] = {
        {frame(101, 12345, "no such day\xff"), "FLATFILES unavailable: FLAT_FILE request rejected: no such day\xEF\xBF\xBD"},
        // A rejection of megabytes says its first kilobyte, cut where a character starts.
        {frame(101, 7, std::string(1024, 'x')), "FLATFILES unavailable: FLAT_FILE request rejected: " + std::string(1024, 'x')},
        {frame(101, 7, std::string(1023, 'x') + "\xC3\xA9" + std::string(4 << 20, 'y')),
         "FLATFILES unavailable: FLAT_FILE request rejected: " + std::string(1023, 'x') + "... (4195329 bytes in all)"},
        {frame(102, 7, std::string("\0\x0c", 2)), "FLATFILES unavailable: market-data auth rejected (RemoveReason ord=12)"},
        {frame(102, 7, "x"), "FLATFILES unavailable: market-data auth rejected (RemoveReason ord=65535)"},
        {frame(217, 8), Error::config_internal("flatfiles: unexpected response id=8 (expected 7) msg=217").display()},
        {frame(218, -1), Error::config_internal("flatfiles: unexpected response id=-1 (expected 7) msg=218").display()},
        {frame(3, 7), Error::config_internal("flatfiles: unexpected msg=3 during FLAT_FILE stream").display()},
    };
    for (const auto& b : bad) {
        auto r = classify_stream_frame(b.f, 7, 0);
        ASSERT_FALSE(r) << b.f.code;
        EXPECT_EQ(r.error().display(), b.display);
    }
}

TEST(FlatFileRequest, JudgesWhichFailuresAreRetried) {
    struct Case {
        Error error;
        bool transient;
        bool terminal_for_hosts;
    };
    const Case cases[] = {
        {unavailable({FlatFilesUnavailableReason::Truncated{5}}), true, false},
        {unavailable({FlatFilesUnavailableReason::RequestRejected{"x"}}), false, true},
        {auth_rejected(0), false, true},
        {auth_rejected(6), false, true},
        {auth_rejected(12), true, true},  // rate limited: stop walking hosts, try again later
        {auth_rejected(4), true, false},
        {auth_rejected(15), true, false},
        {auth_rejected(65535), true, false},
        {Error::io(IoError{IoErrorKind::TimedOut, 0, "t"}), true, false},
        {Error::io(IoError{IoErrorKind::UnexpectedEof, 0, "eof"}), true, false},
        {Error::io(IoError::from_errno(ENOSPC)), false, false},
        {Error::io(IoError::from_errno(EROFS)), false, false},
        {Error::io(IoError::from_errno(EFBIG)), false, false},
        {Error::io(IoError{IoErrorKind::PermissionDenied, 0, "p"}), false, false},
        {Error::auth(AuthErrorKind::ServerError, "x"), false, true},
        {Error::Tls{TlsError{"SPKI pin mismatch"}}, false, false},  // one host's refusal; the next is tried
        {Error::config_internal("x"), false, false},
        {util::cancelled_error(), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_is_transient(c.error), c.transient) << c.error.debug();
        EXPECT_EQ(is_terminal_login_error(c.error), c.terminal_for_hosts) << c.error.debug();
    }
}

TEST(FlatFileRequest, RetryLoopWarnsBetweenTransientFailures) {
    auth::Credentials creds("me@example.com", "pw");
    auto verifier = tls::PinnedVerifier::create({}, tls::Sha256Pin{});
    config::FlatFilesConfig settings;
    settings.jitter = false;
    settings.initial_backoff = Duration::from_millis(2);
    struct Case {
        std::uint32_t max_attempts;
        std::vector<Error> failures;  // one per attempt; success after them
        int attempts;
        std::vector<std::string> warned_attempts;
        bool ok;
    };
    const Error cut = unavailable({FlatFilesUnavailableReason::Truncated{9}});
    const Error rejected = unavailable({FlatFilesUnavailableReason::RequestRejected{"no"}});
    const Case cases[] = {
        {0, {cut}, 1, {}, false},  // 0 attempts behave like 1
        {3, {cut, cut, cut}, 3, {"1", "2"}, false},
        {3, {cut}, 2, {"1"}, true},
        {3, {rejected}, 1, {}, false},
    };
    for (const auto& c : cases) {
        settings.max_attempts = c.max_attempts;
        const util::Stop never = util::Stop::never();
        const FetchContext ctx{creds, settings, *verifier, never};
        log::Capture capture;
        int calls = 0;
        auto r = run_retry_loop(ctx, [&]() -> Result<std::string> {
            const auto n = static_cast<std::size_t>(calls++);
            if (n < c.failures.size()) return fail(c.failures[n]);
            return std::string("done");
        });
        EXPECT_EQ(calls, c.attempts);
        EXPECT_EQ(r.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(r.error().display(), c.failures.back().display());
        }
        std::vector<std::string> warned;
        for (const auto& e : capture.events()) {
            if (e.target != "flatfiles" || e.level != log::Level::Warn) continue;
            EXPECT_EQ(e.message, "flatfile_request: transient failure, will retry");
            EXPECT_EQ(e.field_text("max_attempts"), std::to_string(std::max<std::uint32_t>(c.max_attempts, 1)));
            warned.push_back(e.field_text("attempt"));
        }
        EXPECT_EQ(warned, c.warned_attempts);
    }
}

TEST(FlatFileFormat, ParsesNamesAndCompletesExtensions) {
    EXPECT_EQ(format_from_str("CSV"), FlatFileFormat::Csv);
    EXPECT_EQ(format_from_str("Csv"), FlatFileFormat::Csv);
    EXPECT_EQ(format_from_str("NDJSON"), FlatFileFormat::Jsonl);
    EXPECT_EQ(format_from_str("json"), FlatFileFormat::Json);
    EXPECT_EQ(format_from_str("tsv").error(), "format must be csv, json, jsonl, ndjson or html, got \"tsv\"");
    EXPECT_EQ(format_from_str("").error(), "format must be csv, json, jsonl, ndjson or html, got \"\"");

    struct Case {
        FlatFileFormat f;
        std::string_view in, out;
    };
    const Case cases[] = {
        {FlatFileFormat::Csv, "day", "day.csv"},
        {FlatFileFormat::Csv, "day.out", "day.out"},
        {FlatFileFormat::Csv, "day.", "day."},
        {FlatFileFormat::Html, ".profile", ".profile.html"},
        {FlatFileFormat::Jsonl, "dir.old/day", "dir.old/day.jsonl"},
        {FlatFileFormat::Json, "out/day", "out/day.json"},
        {FlatFileFormat::Csv, "out/..", "out/.."},
        {FlatFileFormat::Csv, "..", ".."},
    };
    for (const auto& c : cases) EXPECT_EQ(ensure_extension(c.f, c.in), c.out) << c.in;
}

TEST(FlatFileFormat, NumberTexts) {
    struct Case {
        double v;
        std::string_view plain, json;
    };
    const Case cases[] = {
        {150.0, "150", "150.0"},
        {152.5, "152.5", "152.5"},
        {0.0, "0", "0.0"},
        {0.000000001, "0.000000001", "1e-9"},
        {1.5e-7, "0.00000015", "1.5e-7"},
        {0.00001, "0.00001", "0.00001"},
        {1e16, "10000000000000000", "1e16"},
        {2100000000000000000.0, "2100000000000000000", "2.1e18"},
        {-1.25, "-1.25", "-1.25"},
        {150.25, "150.25", "150.25"},
    };
    for (const auto& c : cases) {
        std::string plain, json;
        append_plain_double(plain, c.v);
        append_json_double(json, c.v);
        EXPECT_EQ(plain, c.plain);
        EXPECT_EQ(json, c.json);
    }
    std::string h;
    append_html_escaped(h, "a<b>&\"c'");
    EXPECT_EQ(h, "a&lt;b&gt;&amp;&quot;c'");
}

}  // namespace
}  // namespace corvexa::flatfiles

#include "kesta/script_stream.hpp"

namespace corvexa::flatfiles {
namespace {

using kesta::test::ScriptStream;

kesta::test::Bytes header(std::uint32_t length, std::uint16_t code, std::int64_t id) {
    kesta::test::Bytes b;
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    b.push_back(static_cast<std::uint8_t>(code >> 8));
    b.push_back(static_cast<std::uint8_t>(code));
    for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(id) >> (8 * i)));
    return b;
}

const auto kSoon = [] { return Clock::now() + std::chrono::seconds(5); };

TEST(FlatFileFraming, ReadsWholeFramesAndRefusesOversizedOnes) {
    ScriptStream s;
    auto h = header(3, 217, -2);
    s.trickle(h).bytes({1, 2, 3}).bytes(header(0, 218, 9));
    auto f = read_frame(s, kSoon(), util::Stop::never());
    ASSERT_TRUE(f);
    EXPECT_EQ(f->code, 217);
    EXPECT_EQ(f->id, -2);
    EXPECT_EQ(f->payload, (std::vector<std::uint8_t>{1, 2, 3}));
    f = read_frame(s, kSoon(), util::Stop::never());
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->payload.empty());

    ScriptStream big;
    big.bytes(header(67'108'865, 217, 1)).bytes({9});
    EXPECT_EQ(read_frame(big, kSoon(), util::Stop::never()).error().display(),
              Error::config_internal("flatfiles: server frame size 67108865 exceeds 67108864").display());
    EXPECT_EQ(big.steps_left(), 1u);  // no payload byte was read

    ScriptStream cut;
    auto part = header(0, 1, -1);
    part.resize(10);
    cut.bytes(part);
    auto e = read_frame(cut, kSoon(), util::Stop::never());
    ASSERT_FALSE(e);
    ASSERT_TRUE(e.error().is<Error::Io>());
    EXPECT_EQ(e.error().get_if<Error::Io>()->error.kind, IoErrorKind::UnexpectedEof);

    // Receive slices that time out are retried until the deadline.
    ScriptStream slow;
    slow.error(IoErrorKind::WouldBlock).bytes(header(0, 100, 0));
    EXPECT_TRUE(read_frame(slow, kSoon(), util::Stop::never()));
    ScriptStream silent;
    for (int i = 0; i < 100; ++i) silent.error(IoErrorKind::WouldBlock, std::chrono::milliseconds(5));
    auto t = read_frame(silent, Clock::now() + std::chrono::milliseconds(30), util::Stop::never());
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().get_if<Error::Io>()->error.kind, IoErrorKind::TimedOut);
}

TEST(FlatFileFraming, TheDeadlineBoundsTheWholeFrameHoweverBytesTrickle) {
    // One byte every 25 ms would take 1.35 s; the frame has 100 ms.
    auto bytes = header(40, 217, 1);
    bytes.resize(kFrameHeaderLen + 40, 7);
    ScriptStream s;
    for (std::uint8_t b : bytes) s.bytes({b}, std::chrono::milliseconds(25));
    const auto start = Clock::now();
    auto r = read_frame(s, start + std::chrono::milliseconds(100), util::Stop::never());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().get_if<Error::Io>()->error.kind, IoErrorKind::TimedOut);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(800));
}

// Bytes the allocator has handed out and not yet taken back.
std::size_t heap_in_use() {
    const struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
}

// Notes the most heap in use whenever the frame reader asks for bytes.
class HeapWatch final : public tls::ByteReader {
public:
    explicit HeapWatch(ScriptStream& inner) : inner_(&inner) {}
    std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buf) override {
        most = std::max(most, heap_in_use());
        return inner_->read(buf);
    }
    std::size_t most = 0;

private:
    ScriptStream* inner_;
};

TEST(FlatFileFraming, ThePayloadBufferGrowsAsBytesArrive) {
    // A header announcing 64 MiB followed by 1000 bytes buys no 64 MiB buffer.
    ScriptStream stalled;
    stalled.bytes(header(kMaxInboundPayload, 217, 1)).bytes(kesta::test::Bytes(1000, 1));
    HeapWatch watch(stalled);
    const std::size_t before = heap_in_use();
    auto r = read_frame(watch, kSoon(), util::Stop::never());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().get_if<Error::Io>()->error.kind, IoErrorKind::UnexpectedEof);
    EXPECT_LT(watch.most - std::min(watch.most, before), std::size_t{4} << 20);

    // A payload read across several growth steps arrives whole.
    kesta::test::Bytes payload(300'000);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    ScriptStream whole;
    whole.bytes(header(static_cast<std::uint32_t>(payload.size()), 217, 1)).bytes(payload);
    auto f = read_frame(whole, kSoon(), util::Stop::never());
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, payload);
}

TEST(FlatFileFraming, WritesHeaderThenPayload) {
    ScriptStream s;
    const std::vector<std::uint8_t> payload{'a', 'b'};
    ASSERT_TRUE(write_frame(s, payload, 5, -1));
    auto want = header(2, 5, -1);
    want.push_back('a');
    want.push_back('b');
    EXPECT_EQ(s.written, want);
    EXPECT_EQ(s.flushes, 1);
}

}  // namespace
}  // namespace corvexa::flatfiles
