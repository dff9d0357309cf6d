#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>

#include "corvexa/kesta/login.hpp"
#include "corvexa/observability/log.hpp"
#include "kesta/script_stream.hpp"

using namespace corvexa;
using namespace corvexa::kesta;
using namespace std::chrono_literals;
using test::Bytes;
using test::frame_bytes;
using test::ScriptStream;

namespace {

constexpr Duration kTimeout = Duration::from_millis(10000);
// The tail of a read that timed out before a frame: the time that passed (a millisecond
// figure, or 0ns for a script that answers at once) and the limit.
const std::string kTimedOut = R"(read timed out after (\d+ms|[\d.]+s|0ns) \(limit 10s\))";

Bytes frames(std::initializer_list<Bytes> list) {
    Bytes out;
    for (const Bytes& f : list) out.insert(out.end(), f.begin(), f.end());
    return out;
}

std::string error_text(const Result<LoginOutcome>& r) { return r ? "ok" : r.error().display(); }

}  // namespace

TEST(KestaLogin, MetadataAcceptsAndEarlierControlFramesAreKept) {
    ScriptStream first;
    first.bytes(frames({frame_bytes(3, {'p', 'e', 'r', 'm'}), frame_bytes(10, {0})}));
    std::vector<StreamControl> kept;
    auto r = wait_for_login(first, kept, kTimeout, util::Stop::never());
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(std::get<LoginOutcome::Success>(r->v).permissions, "perm");
    EXPECT_TRUE(kept.empty());
    EXPECT_EQ(first.steps_left(), 1u);  // nothing after the answering frame was consumed

    ScriptStream s;
    s.bytes(frames({frame_bytes(4, {}), frame_bytes(10, {0}), frame_bytes(21, {1, 2}), frame_bytes(13, {}),
                    frame_bytes(10, {}), frame_bytes(31, {}), frame_bytes(3, {})}));
    log::Capture capture;
    r = wait_for_login(s, kept, kTimeout, util::Stop::never());
    ASSERT_TRUE(r) << error_text(r);
    ASSERT_EQ(kept.size(), 5u);
    EXPECT_TRUE(std::holds_alternative<control::Connected>(kept[0].v));
    EXPECT_EQ(std::get<control::Ping>(kept[1].v).payload, Bytes{0});
    EXPECT_TRUE(std::holds_alternative<control::ReconnectedServer>(kept[2].v));
    EXPECT_TRUE(std::get<control::Ping>(kept[3].v).payload.empty());
    EXPECT_TRUE(std::holds_alternative<control::Restart>(kept[4].v));
    EXPECT_EQ(capture.count(log::Level::Trace, "corvexa::kesta::io_loop::login"), 1u);  // the ignored quote
}

TEST(KestaLogin, APingFloodBeforeMetadataKeepsOnlyTheFirstControlFrames) {
    // A thousand pings, each with its own first byte, then a restart and the answer: the
    // login still succeeds, the frames are all read, and the list stops at its bound.
    Bytes flood;
    for (int i = 0; i < 1000; ++i) {
        const Bytes ping = frame_bytes(10, Bytes(255, static_cast<std::uint8_t>(i)));
        flood.insert(flood.end(), ping.begin(), ping.end());
    }
    ScriptStream s;
    s.bytes(frames({flood, frame_bytes(31, {}), frame_bytes(3, {'p'})}));
    std::vector<StreamControl> kept;
    log::Capture capture;
    auto r = wait_for_login(s, kept, kTimeout, util::Stop::never());
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(std::get<LoginOutcome::Success>(r->v).permissions, "p");
    ASSERT_EQ(kept.size(), kMaxKeptLoginFrames);
    for (std::size_t i = 0; i < kept.size(); ++i)
        EXPECT_EQ(std::get<control::Ping>(kept[i].v).payload.front(), static_cast<std::uint8_t>(i));
    const auto events = capture.events();
    EXPECT_EQ(std::ranges::count_if(events, [](const auto& e) { return e.message.starts_with("too many control"); }),
              1);  // the drop is said once
}

TEST(KestaLogin, ThePermissionsBundleIsNeverLogged) {
    ScriptStream s;
    s.bytes(frame_bytes(3, {'t', 'o', 'k', 'e', 'n', '-', 'x'}));
    std::vector<StreamControl> kept;
    log::Capture capture;
    ASSERT_TRUE(wait_for_login(s, kept, kTimeout, util::Stop::never()));
    for (const auto& e : capture.events()) {
        EXPECT_EQ(e.message.find("token-x"), std::string::npos);
        for (const auto& f : e.fields) EXPECT_EQ(e.field_text(f.name).find("token-x"), std::string::npos);
    }
}

TEST(KestaLogin, DisconnectedRejects) {
    struct Case { Bytes payload; kvbe::RemoveReason reason; };
    const Case cases[] = {
        {{0, 0}, kvbe::RemoveReason::InvalidCredentials},
        {{0}, kvbe::RemoveReason::Unspecified},
        {{0, 11}, kvbe::RemoveReason::Unspecified},
        {{0, 12}, kvbe::RemoveReason::TooManyRequests},
    };
    for (const Case& c : cases) {
        ScriptStream s;
        s.bytes(frame_bytes(12, c.payload));
        std::vector<StreamControl> kept;
        auto r = wait_for_login(s, kept, kTimeout, util::Stop::never());
        ASSERT_TRUE(r) << error_text(r);
        EXPECT_EQ(std::get<LoginOutcome::Rejected>(r->v).reason, c.reason);
    }
}

TEST(KestaLogin, Failures) {
    const std::string io_tail = " within 10000ms: " + kTimedOut;
    // A time-out TCP reports of the connection keeps the error's own text.
    const std::string os_tail = R"( within 10000ms: Resource temporarily unavailable \(os error 11\))";
    struct Case { std::function<void(ScriptStream&)> script; std::string text; };  // text: a pattern
    const Case cases[] = {
        {[](ScriptStream& s) { s.error(IoErrorKind::WouldBlock); },
         "IO error: the server accepted the connection and sent no login response" + io_tail},
        {[](ScriptStream& s) { s.bytes(frame_bytes(21, {1})).error(IoErrorKind::TimedOut); },
         R"(IO error: the server accepted the connection and answered with 1 frame but no METADATA \(last: Quote\))" +
             os_tail},
        {[](ScriptStream& s) { s.bytes(frame_bytes(5, {1, 2})).error(IoErrorKind::WouldBlock); },
         "IO error: the server accepted the connection and answered with 1 unrecognised frame but no METADATA" +
             io_tail + R"(, (\d+ms|0ns) after the last frame)"},
        {[](ScriptStream& s) { s.bytes(frames({frame_bytes(10, {0}), frame_bytes(5, {})})).error(IoErrorKind::WouldBlock); },
         R"(IO error: the server accepted the connection and answered with 2 frames but no METADATA \(last: Ping\))" +
             io_tail + R"(, (\d+ms|0ns) after the last frame)"},
        {[](ScriptStream& s) { s.bytes(frame_bytes(10, {0})); },
         "stream error \\(Disconnected\\): connection closed during login handshake"},
        {[](ScriptStream& s) { s.bytes({3}); },
         "stream error \\(ProtocolError\\): truncated KESTA header: got 1 byte\\(s\\), expected 2"},
        {[](ScriptStream& s) { s.bytes({4, 3, 1}); },
         "stream error \\(ProtocolError\\): EOF mid-payload: got 1 of 4 bytes"},
        {[](ScriptStream& s) { s.error(IoErrorKind::ConnectionReset); },
         R"(IO error: Resource temporarily unavailable \(os error 11\))"},
        {[](ScriptStream& s) { s.bytes(frames({frame_bytes(11, {'b', 'a', 'd'}), frame_bytes(3, {})})); },
         "stream error \\(ConnectionRefused\\): server error during login: bad"},
    };
    for (const Case& c : cases) {
        ScriptStream s;
        c.script(s);
        std::vector<StreamControl> kept;
        const std::string text = error_text(wait_for_login(s, kept, kTimeout, util::Stop::never()));
        EXPECT_TRUE(std::regex_match(text, std::regex(c.text))) << text;
    }

    // The error frame ends the handshake: the Metadata behind it is never read.
    ScriptStream s;
    s.bytes(frame_bytes(11, {'b', 'a', 'd'})).bytes(frame_bytes(3, {}));
    std::vector<StreamControl> kept;
    EXPECT_FALSE(wait_for_login(s, kept, kTimeout, util::Stop::never()));
    EXPECT_EQ(s.steps_left(), 1u);
}

TEST(KestaLogin, AReadTimedOutSaysHowLongPassedInAllAndSinceTheLastFrame) {
    // A ping 40 ms in, then silence until the socket's read time-out 60 ms later.
    ScriptStream s;
    s.bytes(frame_bytes(10, {0}), 40ms).error(IoErrorKind::WouldBlock, 60ms);
    std::vector<StreamControl> kept;
    const std::string text = error_text(wait_for_login(s, kept, kTimeout, util::Stop::never()));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, std::regex(R"(.* within 10000ms: read timed out after ([\d.]+)(ms|s) )"
                                                     R"(\(limit 10s\), ([\d.]+)(ms|s) after the last frame)")))
        << text;
    const auto millis = [&](int at) { return std::stod(m[at].str()) * (m[at + 1].str() == "s" ? 1000 : 1); };
    const double passed = millis(1);
    const double quiet = millis(3);
    EXPECT_GE(passed, 100) << text;
    EXPECT_GE(quiet, 60) << text;
    EXPECT_LE(quiet + 39, passed) << text;  // each rounded down to the millisecond
}

TEST(KestaLogin, ShutdownAndDeadline) {
    ScriptStream s;
    s.bytes(frame_bytes(3, {}));
    std::atomic<bool> shutdown{true};
    std::vector<StreamControl> kept;
    auto r = wait_for_login(s, kept, kTimeout, util::Stop(shutdown));
    EXPECT_EQ(error_text(r), "stream error (Disconnected): login aborted: client shutting down");
    EXPECT_EQ(s.reads, 0);

    // A server that only pings is cut off at the deadline. How many pings came before it
    // depends on the machine's load: the deadline may fall inside the second frame.
    ScriptStream pings;
    for (int i = 0; i < 20; ++i) pings.bytes(frame_bytes(10, {0}), 20ms);
    shutdown = false;
    r = wait_for_login(pings, kept, Duration::from_millis(50), util::Stop(shutdown));
    ASSERT_FALSE(r);
    const auto* e = r.error().get_if<Error::Stream>();
    ASSERT_NE(e, nullptr) << r.error().display();
    EXPECT_EQ(e->kind, StreamErrorKind::Timeout);
    EXPECT_TRUE(e->message.starts_with("login handshake timed out after 50ms without METADATA: the server answered with "))
        << e->message;
    EXPECT_TRUE(e->message.ends_with(" but no METADATA (last: Ping)")) << e->message;

    // With a shutdown flag, a silent socket's read time-outs inside the login time-out only
    // wake the wait: an answer after some of them is still taken, and a shutdown set
    // meanwhile ends it at the next wake-up.
    ScriptStream late;
    late.error(IoErrorKind::WouldBlock).error(IoErrorKind::TimedOut).bytes(frame_bytes(3, {'p'}));
    r = wait_for_login(late, kept, kTimeout, util::Stop(shutdown));
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(std::get<LoginOutcome::Success>(r->v).permissions, "p");

    ScriptStream silent;
    for (int i = 0; i < 1000; ++i) silent.error(IoErrorKind::WouldBlock);
    silent.on_read = [&] {
        if (silent.reads == 3) shutdown = true;
    };
    r = wait_for_login(silent, kept, kTimeout, util::Stop(shutdown));
    EXPECT_EQ(error_text(r), "stream error (Disconnected): login aborted: client shutting down");
    EXPECT_EQ(silent.reads, 3);

    // A frame that trickles in, each byte well inside the stall limit, is cut off at the
    // deadline, and at a shutdown, all the same: the rest of it is never read.
    for (const bool with_flag : {false, true}) {
        ScriptStream slow;
        slow.bytes({255, 3});
        for (int i = 0; i < 255; ++i) slow.bytes({'p'}, with_flag ? 0ms : 10ms);
        shutdown = false;
        if (with_flag)
            slow.on_read = [&] {
                if (slow.reads == 5) shutdown = true;
            };
        r = wait_for_login(slow, kept, with_flag ? kTimeout : Duration::from_millis(50), with_flag ? util::Stop(shutdown) : util::Stop::never());
        EXPECT_EQ(error_text(r),
                  with_flag ? "stream error (Disconnected): login aborted: client shutting down"
                            : "stream error (Timeout): login handshake timed out after 50ms without METADATA: the "
                              "server sent no login response");
        EXPECT_GT(slow.steps_left(), 200u);
    }
}

TEST(KestaLogin, PastTheDeadlineTheReadSliceDecidesNeitherTheTimeOutNorTheReadTimeOut) {
    // With a stop the socket's reads time out in slices of 20 ms. A server that pings every
    // so often is timed out between frames whether the deadline falls on a ping or between
    // two; one that pinged once and fell silent is the read time-out once the silence has
    // lasted the login's time-out, not at the first slice past the deadline.
    constexpr auto kSlice = 20ms;
    const auto silence = [&](ScriptStream& s, int slices) {
        for (int i = 0; i < slices; ++i) s.error(IoErrorKind::WouldBlock, kSlice);
    };
    std::atomic<bool> shutdown{false};
    std::vector<StreamControl> kept;

    // The script's pauses are real sleeps, which a loaded machine can stretch: a run whose
    // second ping began its read later than kLate past its place (280 ms, before the
    // deadline) shows nothing of where the deadline falls, and runs again, up to three
    // times; three such runs skip the case, saying so.
    constexpr auto kLate = 15ms;
    bool pings_on_time = false;
    for (int run = 1; run <= 3 && !pings_on_time; ++run) {
        ScriptStream pinging;  // pings at 0, 290 and 350 ms; the deadline at 300
        pinging.bytes(frame_bytes(10, {0}));
        silence(pinging, 14);
        pinging.bytes(frame_bytes(10, {0}), 10ms);
        silence(pinging, 2);
        pinging.bytes(frame_bytes(10, {0}), kSlice);
        silence(pinging, 50);
        std::vector<std::chrono::steady_clock::duration> read_starts;
        const auto began = std::chrono::steady_clock::now();
        pinging.on_read = [&] { read_starts.push_back(std::chrono::steady_clock::now() - began); };
        auto r = wait_for_login(pinging, kept, Duration::from_millis(300), util::Stop(shutdown));
        pings_on_time = read_starts.size() > 15 && read_starts[15] < 280ms + kLate;
        if (!pings_on_time) continue;
        EXPECT_EQ(error_text(r), "stream error (Timeout): login handshake timed out after 300ms without METADATA: the "
                                 "server answered with 3 frames but no METADATA (last: Ping)");
    }

    ScriptStream fell_silent;  // a ping at 100 ms, then nothing
    silence(fell_silent, 5);
    fell_silent.bytes(frame_bytes(10, {0}));
    silence(fell_silent, 60);
    auto r = wait_for_login(fell_silent, kept, Duration::from_millis(300), util::Stop(shutdown));
    const std::string text = error_text(r);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, std::regex(R"(IO error: the server accepted the connection and answered )"
                                                     R"(with 1 frame but no METADATA \(last: Ping\) within 300ms: )"
                                                     R"(read timed out after [\d.]+m?s \(limit 300ms\), )"
                                                     R"(([\d.]+)(ms|s) after the last frame)")))
        << text;
    EXPECT_GE(std::stod(m[1].str()) * (m[2].str() == "s" ? 1000 : 1), 300) << text;
    if (!pings_on_time) GTEST_SKIP() << "the pinging server's second ping came late in three runs: this machine's load "
                                        "leaves the deadline's place in the pings unshown";
}

TEST(KestaLogIn, WritesTheCredentialsThenClassifiesTheAnswer) {
    const auth::Credentials credentials("me@example.com", "pw");
    using kvbe::RemoveReason;
    struct Case {
        std::uint8_t reason;
        std::string text;  // the error's display; empty: accepted
        std::size_t hints;  // WARN events with the URL-encoding hint
    };
    const Case cases[] = {
        {0, "Authentication error (InvalidCredentials): KESTA server rejected login: InvalidCredentials", 1},
        {1, "Authentication error (InvalidCredentials): KESTA server rejected login: InvalidLoginValues", 1},
        {18, "Authentication error (InvalidCredentials): KESTA server rejected login: InvalidCredentialsNullUser", 1},
        {12, "stream error (TooManyRequests): server rejected login: TooManyRequests", 0},
        {15, "stream error (Disconnected): server rejected login: ServerRestarting", 0},
    };
    for (const Case& c : cases) {
        ScriptStream s;
        s.bytes(frames({frame_bytes(4, {}), frame_bytes(12, {0, c.reason})}));
        log::Capture capture;
        auto r = log_in(s, {credentials, kTimeout, util::Stop::never()});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().step, LoginFailure::Step::Rejected);
        EXPECT_EQ(static_cast<int>(r.error().reason), c.reason);
        EXPECT_EQ(r.error().error.display(), c.text);
        EXPECT_EQ(capture.count(log::Level::Warn, "corvexa::kesta::io_loop"), c.hints);
        // The credentials frame went out first, unannounced.
        ASSERT_GE(s.written.size(), 2u);
        EXPECT_EQ(s.written[1], 0);
        EXPECT_EQ(capture.count(log::Level::Debug, "corvexa::kesta::io_loop"), 0u);
    }

    ScriptStream ok;
    ok.bytes(frames({frame_bytes(4, {}), frame_bytes(3, {'p'})}));
    log::Capture capture;
    auto r = log_in(ok, {credentials, kTimeout, util::Stop::never(), "127.0.0.1:1"});
    ASSERT_TRUE(r) << r.error().error.display();
    EXPECT_EQ(r->permissions, "p");
    ASSERT_EQ(r->kept.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<control::Connected>(r->kept[0].v));
    ASSERT_EQ(capture.count(log::Level::Debug, "corvexa::kesta::io_loop"), 1u);
    const auto events = capture.events();
    EXPECT_TRUE(std::ranges::any_of(events, [](const log::Event& e) {
        return e.target == "corvexa::kesta::io_loop" && e.message == "sent CREDENTIALS to 127.0.0.1:1";
    }));
}

TEST(KestaLogIn, EachStepThatStopsItIsNamed) {
    const auth::Credentials credentials("me@example.com", "pw");
    ScriptStream unwritable;
    unwritable.fail_writes = true;
    auto r = log_in(unwritable, {credentials, kTimeout, util::Stop::never()});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().step, LoginFailure::Step::Write);
    EXPECT_EQ(unwritable.reads, 0);

    ScriptStream closed;
    r = log_in(closed, {credentials, kTimeout, util::Stop::never()});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().step, LoginFailure::Step::Answer);
    EXPECT_EQ(r.error().error.display(), "stream error (Disconnected): connection closed during login handshake");

    ScriptStream untouched;
    const auth::Credentials too_long(std::string(200, 'u') + "@example.com", "pw");
    r = log_in(untouched, {too_long, kTimeout, util::Stop::never()});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().step, LoginFailure::Step::Payload);
    EXPECT_TRUE(untouched.written.empty());
}

TEST(KestaLogIn, OnlyAnOperatingSystemErrorOnTheWayNamesTheServerAndTheStep) {
    using Step = LoginFailure::Step;
    const auto stream = [](StreamErrorKind k, const char* text) { return Error::stream(k, text); };
    const std::string reworded = "the server accepted the connection and sent no login response within 300ms: "
                                 "read timed out after 301ms (limit 300ms)";
    const struct {
        Step step;
        Error error;
        std::string shown;
    } rows[] = {
        // What the operating system says names neither the server nor the step.
        {Step::Write, Error::io(IoError::from_errno(ECONNRESET)),
         "IO error: KESTA login at localhost:7443 failed while sending the credentials: Connection reset by peer "
         "(os error 104)"},
        {Step::Answer, Error::io(IoError::from_errno(ECONNRESET)),
         "IO error: KESTA login at localhost:7443 failed while waiting for the login's answer: Connection reset by "
         "peer (os error 104)"},
        // The login's own texts stay whole.
        {Step::Answer, stream(StreamErrorKind::ConnectionRefused, "server error during login: bad"),
         "stream error (ConnectionRefused): server error during login: bad"},
        {Step::Answer, stream(StreamErrorKind::Disconnected, "connection closed during login handshake"),
         "stream error (Disconnected): connection closed during login handshake"},
        {Step::Answer,
         stream(StreamErrorKind::Timeout,
                "login handshake timed out after 300ms without METADATA: the server answered with 12 frames but no "
                "METADATA (last: Ping)"),
         "stream error (Timeout): login handshake timed out after 300ms without METADATA: the server answered with "
         "12 frames but no METADATA (last: Ping)"},
        {Step::Answer, stream(StreamErrorKind::ProtocolError, "truncated KESTA header: got 1 byte(s), expected 2"),
         "stream error (ProtocolError): truncated KESTA header: got 1 byte(s), expected 2"},
        {Step::Answer, Error::io(IoError{IoErrorKind::WouldBlock, 0, reworded}), "IO error: " + reworded},
        {Step::Answer, Error::io(IoError{IoErrorKind::TimedOut, 0, reworded}), "IO error: " + reworded},
        // A rejection names what the server said.
        {Step::Rejected, stream(StreamErrorKind::Disconnected, "server rejected login: TimedOut"),
         "stream error (Disconnected): server rejected login: TimedOut"},
    };
    for (const auto& row : rows) {
        const LoginFailure failure{row.step, row.error};
        const Error shown = login_failure_error(failure, "localhost:7443");
        EXPECT_EQ(shown.display(), row.shown);
        EXPECT_EQ(shown.v.index(), row.error.v.index()) << row.shown;
    }
}
