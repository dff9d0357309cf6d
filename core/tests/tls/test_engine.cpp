// The TLS engine with no socket: an OpenSSL server over memory BIOs, the test carrying the
// bytes between the two as a socket would, as much or as little at a time as a case says.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "support/test_cert.hpp"
#include "tls/engine.hpp"

using corvexa::tls::TlsEngine;

namespace {

constexpr long kDay = 86400;
constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
// What TLS 1.3 adds to a record's plaintext: the header, the inner content type and the tag.
constexpr std::size_t kHeader = 5;
constexpr std::size_t kProtection = 1 + 16;

// A client engine and an OpenSSL server, handshaken (TLS 1.3).
class Pair {
public:
    Pair() {
        server_ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(server_ctx_, cert_.cert);
        SSL_CTX_use_PrivateKey(server_ctx_, key_.key);
        client_ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(client_ctx_, SSL_VERIFY_NONE, nullptr);
        EXPECT_TRUE(engine.attach(SSL_new(client_ctx_)));
        server = SSL_new(server_ctx_);
        server_in_ = BIO_new(BIO_s_mem());
        server_out_ = BIO_new(BIO_s_mem());
        BIO_set_mem_eof_return(server_in_, -1);
        SSL_set_bio(server, server_in_, server_out_);
        SSL_set_accept_state(server);
        bool client_done = false, server_done = false;
        for (int i = 0; i < 20 && !(client_done && server_done); ++i) {
            if (!client_done) client_done = engine.handshake().done;
            to_server();
            if (!server_done) server_done = SSL_do_handshake(server) == 1;
            EXPECT_TRUE(engine.feed(from_server()));
        }
        EXPECT_TRUE(client_done && server_done);
        EXPECT_EQ(SSL_version(server), TLS1_3_VERSION);
        sent.clear();
    }
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;
    ~Pair() {
        SSL_free(server);
        SSL_CTX_free(server_ctx_);
        SSL_CTX_free(client_ctx_);
    }

    // Moves at most `limit` bytes of the engine's output to the server, as a socket takes them.
    void to_server(std::size_t limit = kAll) {
        const auto out = engine.output();
        const std::size_t n = std::min(limit, out.size());
        if (n == 0) return;
        BIO_write(server_in_, out.data(), static_cast<int>(n));
        sent.insert(sent.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
        engine.consumed(n);
    }
    // What the server made for the client and has not handed it yet.
    std::vector<std::uint8_t> from_server() {
        std::vector<std::uint8_t> out(BIO_ctrl_pending(server_out_));
        if (!out.empty()) BIO_read(server_out_, out.data(), static_cast<int>(out.size()));
        return out;
    }
    // The plaintext the server decrypts of what reached it; `closed` once its client's close
    // message was among it.
    std::string server_reads(bool* closed = nullptr) {
        std::string got;
        std::array<char, 4096> buf{};
        while (true) {
            const int n = SSL_read(server, buf.data(), buf.size());
            if (n > 0) {
                got.append(buf.data(), static_cast<std::size_t>(n));
                continue;
            }
            if (closed != nullptr) *closed = SSL_get_error(server, n) == SSL_ERROR_ZERO_RETURN;
            ERR_clear_error();
            return got;
        }
    }
    void server_writes(std::string_view text) { SSL_write(server, text.data(), static_cast<int>(text.size())); }
    void server_asks_key_update() {
        SSL_key_update(server, SSL_KEY_UPDATE_REQUESTED);
        SSL_do_handshake(server);
    }
    // Everything the engine holds, sealed and handed to the server.
    void drain() {
        do {
            ASSERT_TRUE(engine.seal());
            to_server();
        } while (engine.unsealed() > 0);
    }
    // The data the engine gives of what was fed, read `piece` bytes at a time, until it
    // needs more input.
    std::string read_all(std::size_t piece = 4096) {
        std::string got;
        std::vector<std::uint8_t> buf(piece);
        while (true) {
            auto r = engine.read(buf);
            EXPECT_TRUE(r) << (r ? "" : r.error().display());
            if (!r || !*r || **r == 0) return got;
            got.append(reinterpret_cast<const char*>(buf.data()), **r);
        }
    }

    TlsEngine engine;
    SSL* server = nullptr;
    std::vector<std::uint8_t> sent;  // what reached the server since the handshake

private:
    corvexa::test_support::TestKey key_;
    corvexa::test_support::TestCert cert_{key_, -kDay, kDay};
    SSL_CTX* server_ctx_ = nullptr;
    SSL_CTX* client_ctx_ = nullptr;
    BIO* server_in_ = nullptr;
    BIO* server_out_ = nullptr;
};

// The plaintext size of each whole protected record in `ciphertext`, which begins with a
// record: data, or a post-handshake message (a key update's is 5 bytes).
std::vector<std::size_t> record_sizes(std::span<const std::uint8_t> ciphertext) {
    std::vector<std::size_t> sizes;
    for (std::size_t at = 0; at + kHeader <= ciphertext.size();) {
        const std::size_t len = std::size_t{ciphertext[at + 3]} << 8 | ciphertext[at + 4];
        if (at + kHeader + len > ciphertext.size()) break;
        if (ciphertext[at] == 0x17 && len >= kProtection) sizes.push_back(len - kProtection);
        at += kHeader + len;
    }
    return sizes;
}

// Writes of the given sizes, each of its own byte, so that a write cut or reordered shows.
std::vector<std::string> writes_of(const std::vector<std::size_t>& sizes) {
    std::vector<std::string> writes;
    for (std::size_t i = 0; i < sizes.size(); ++i) writes.emplace_back(sizes[i], static_cast<char>('A' + i % 26));
    return writes;
}

void write_each(TlsEngine& engine, const std::vector<std::string>& writes) {
    for (const std::string& w : writes)
        engine.write(std::span(reinterpret_cast<const std::uint8_t*>(w.data()), w.size()));
}

std::string joined(const std::vector<std::string>& writes, std::size_t count = kAll) {
    std::string all;
    for (std::size_t i = 0; i < std::min(count, writes.size()); ++i) all += writes[i];
    return all;
}

}  // namespace

TEST(TlsEngine, ARecordHoldsAboutASegmentAndEndsAtAWriteEndWhereOneFits) {
    struct Case {
        const char* name;
        std::vector<std::size_t> writes;
        std::vector<std::size_t> records;
    };
    const Case cases[] = {
        {"one small command", {30}, {30}},
        {"a backlog of small commands", std::vector<std::size_t>(100, 30), {1380, 1380, 240}},
        {"one write longer than a record", {5000}, {1400, 1400, 1400, 800}},
        {"writes that fit one to a record", {1000, 1000, 1000}, {1000, 1000, 1000}},
        {"a write end just inside a record", {1399, 2, 1}, {1399, 3}},
        {"a write that would pass a record's end begins the next", {1300, 200}, {1300, 200}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        const auto writes = writes_of(c.writes);
        write_each(p.engine, writes);
        std::vector<std::size_t> records;
        while (p.engine.unsent() > 0) {
            ASSERT_TRUE(p.engine.seal());
            const auto made = record_sizes(p.engine.output());
            records.insert(records.end(), made.begin(), made.end());
            p.to_server();
        }
        EXPECT_EQ(records, c.records);
        EXPECT_EQ(p.server_reads(), joined(writes));
    }
}

TEST(TlsEngine, ABacklogIsSealedInSegmentRecordsOnlyWhileLittleWaitsEncrypted) {
    Pair p;
    const auto writes = writes_of(std::vector<std::size_t>(20'000, 30));  // 600 KB of commands
    write_each(p.engine, writes);
    std::size_t records = 0;
    while (p.engine.unsent() > 0) {
        ASSERT_TRUE(p.engine.seal());
        // What one seal makes stops within a record past the seal-ahead.
        EXPECT_LT(p.engine.output_waiting(), TlsEngine::kSealAhead + TlsEngine::kRecordPlaintext + kHeader + kProtection);
        for (const std::size_t size : record_sizes(p.engine.output())) {
            ++records;
            EXPECT_LE(size, TlsEngine::kRecordPlaintext);
            EXPECT_EQ(size % 30, 0u) << "a record that does not end at a write's end";
        }
        p.to_server(p.engine.output_waiting() / 3);  // a socket that takes a part each time
        p.to_server();
    }
    EXPECT_GE(records, 20'000 * 30 / TlsEngine::kRecordPlaintext);
    EXPECT_EQ(p.server_reads(), joined(writes));
}

TEST(TlsEngine, WholeRecordsFedAreReadWithoutMoreInput) {
    // Three records of data and a key update among them arrive in one socket read, a fourth
    // record cut short behind them: every byte of the three is read before the engine asks
    // for input, however small the reads, and the fourth once the rest of it comes.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{100}, std::size_t{4096}}) {
        SCOPED_TRACE(piece);
        Pair p;
        (void)p.read_all();  // the session tickets
        p.server_writes(std::string(1000, 'a'));
        p.server_asks_key_update();
        p.server_writes(std::string(1000, 'b'));
        p.server_writes(std::string(1000, 'c'));
        p.server_writes(std::string(1000, 'd'));
        const auto bytes = p.from_server();
        ASSERT_TRUE(p.engine.feed(std::span(bytes).first(bytes.size() - 10)));
        EXPECT_EQ(p.read_all(piece), std::string(1000, 'a') + std::string(1000, 'b') + std::string(1000, 'c'));
        ASSERT_TRUE(p.engine.feed(std::span(bytes).last(10)));
        EXPECT_EQ(p.read_all(piece), std::string(1000, 'd'));
    }
}

TEST(TlsEngine, AKeyUpdateMidRecordIsAnsweredBehindTheRecordsThatWait) {
    // The client's writes wait half sent, the cut inside a record; the server's data comes
    // with a requested key update between, fed in pieces of every size. The data is read
    // whole; the answer (OpenSSL makes it with the next record it makes) leaves between
    // records, behind those made already, and the server decrypts every byte the client
    // wrote, in order, across the change of keys, and the client what the server sends next.
    constexpr std::size_t kKeyUpdate = 5;  // the message's plaintext: its header and one byte
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{100}, kAll}) {
        SCOPED_TRACE(piece);
        Pair p;
        const auto writes = writes_of(std::vector<std::size_t>(50, 100));
        write_each(p.engine, writes);
        ASSERT_TRUE(p.engine.seal());
        const std::size_t made_before = record_sizes(p.engine.output()).size();
        p.to_server(p.engine.output_waiting() / 2 + 3);

        p.server_writes("first");
        p.server_asks_key_update();
        p.server_writes("second");
        const auto bytes = p.from_server();
        std::string got;
        for (std::size_t at = 0; at < bytes.size(); at += std::min(piece, bytes.size() - at)) {
            ASSERT_TRUE(p.engine.feed(std::span(bytes).subspan(at, std::min(piece, bytes.size() - at))));
            got += p.read_all();
        }
        EXPECT_EQ(got, "firstsecond");

        auto more = writes_of({30});
        write_each(p.engine, more);
        p.drain();
        const auto records = record_sizes(p.sent);
        const auto answer = std::ranges::find(records, kKeyUpdate);
        ASSERT_NE(answer, records.end()) << "no answer to the key update";
        EXPECT_GE(static_cast<std::size_t>(answer - records.begin()), made_before);
        EXPECT_EQ(std::ranges::count(records, kKeyUpdate), 1);
        EXPECT_EQ(p.server_reads(), joined(writes) + joined(more));
        p.server_writes("after");
        ASSERT_TRUE(p.engine.feed(p.from_server()));
        EXPECT_EQ(p.read_all(), "after");
    }
}

TEST(TlsEngine, RequestedKeyUpdatesWithoutDataEachStepReturnsAndPastTheBoundNoInputIsTaken) {
    // 100,000 key updates that ask for answers, and no data. Each read returns, having made
    // no data; the answers wait in the output, and once it holds the bound the engine takes
    // no more input until the socket (here, the test) takes some. At the end the server's
    // data still reads: the keys kept step all along.
    Pair p;
    (void)p.read_all();
    constexpr int kUpdates = 100'000;
    int asked = 0;
    std::vector<std::uint8_t> input;
    std::size_t steps = 0, held_back = 0, most = 0;
    std::array<std::uint8_t, 4096> buf{};
    while (asked < kUpdates || !input.empty()) {
        for (; asked < kUpdates && input.size() < 4 * TlsEngine::kInputStep; ++asked) {
            p.server_asks_key_update();
            if (asked % 100 == 99) {
                const auto more = p.from_server();
                input.insert(input.end(), more.begin(), more.end());
            }
        }
        if (asked == kUpdates) {
            const auto more = p.from_server();
            input.insert(input.end(), more.begin(), more.end());
        }
        if (p.engine.wants_input()) {
            const std::size_t n = std::min(input.size(), TlsEngine::kInputStep);
            ASSERT_TRUE(p.engine.feed(std::span(input).first(n)));
            input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(n));
        } else {
            ++held_back;
            p.engine.consumed(p.engine.output_waiting());  // the socket takes it all at last
        }
        auto r = p.engine.read(buf);
        ASSERT_TRUE(r) << r.error().display();
        ASSERT_FALSE(*r) << "a read made data of key updates alone";
        ++steps;
        most = std::max(most, p.engine.output_waiting());
    }
    EXPECT_GT(held_back, 0u) << "the output never reached its bound";
    // Past the bound by the answers to one step at most, each about the size of what it answers.
    EXPECT_LE(most, TlsEngine::kOutputBound + TlsEngine::kInputStep);
    EXPECT_GE(steps, std::size_t{kUpdates} * 20 / TlsEngine::kInputStep);
    p.server_writes("data");
    ASSERT_TRUE(p.engine.feed(p.from_server()));
    EXPECT_EQ(p.read_all(), "data");
}

TEST(TlsEngine, AWriteEndsTheCloseKeepsTheWriteUnderWayWholeAndDropsTheRest) {
    // Writes of each size are sealed part of the way (none, one seal, a few), then the close
    // cuts them: the server reads every write that had begun to be sealed, whole, then the
    // STOP written after the cut and the close message; nothing of the writes after.
    struct Case {
        std::size_t size;
        int seals;
    };
    for (const Case c : {Case{1400, 0}, Case{1400, 1}, Case{1400, 3}, Case{2000, 1}, Case{2000, 2}, Case{700, 1},
                         Case{333, 1}, Case{333, 4}}) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes, " << c.seals << " seals");
        Pair p;
        const auto writes = writes_of(std::vector<std::size_t>(60, c.size));
        write_each(p.engine, writes);
        std::size_t sealed = 0;
        for (int i = 0; i < c.seals; ++i) {
            ASSERT_TRUE(p.engine.seal());
            for (const std::size_t size : record_sizes(p.engine.output())) sealed += size;
            p.to_server();
            p.engine.compact();
        }
        p.engine.cut_after_current_write();
        const std::string stop = "STOP";
        p.engine.write(std::span(reinterpret_cast<const std::uint8_t*>(stop.data()), stop.size()));
        p.drain();
        p.engine.close_notify();
        p.to_server();
        bool closed = false;
        const std::size_t begun = (sealed + c.size - 1) / c.size;
        EXPECT_EQ(p.server_reads(&closed), joined(writes, begun) + stop);
        EXPECT_TRUE(closed);
    }
}

TEST(TlsEngine, CompactionAcrossWriteEndsKeepsTheStreamWholeAndItsPlaintextSmall) {
    // Writes of uneven sizes while a socket takes part of the output at a time, the engine
    // compacted after each round as the loop does: the plaintext held stays small though
    // megabytes pass, the server reads every byte in order, and a close after compactions
    // still cuts at a write's end.
    Pair p;
    std::vector<std::string> all;
    std::size_t most = 0;
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::size_t> sizes;
        for (std::size_t i = 0; i < 5; ++i) sizes.push_back(1 + (static_cast<std::size_t>(round) * 7919 + i * 104729) % 600);
        auto writes = writes_of(sizes);
        write_each(p.engine, writes);
        all.insert(all.end(), writes.begin(), writes.end());
        ASSERT_TRUE(p.engine.seal());
        p.to_server(p.engine.output_waiting() / 2 + 1);
        p.engine.compact();
        most = std::max(most, p.engine.plaintext_held());
        ASSERT_EQ(p.engine.unsent(), p.engine.unsealed() + p.engine.output_waiting());
    }
    const std::size_t total = joined(all).size();
    EXPECT_GT(total, 500'000u);
    EXPECT_LT(most, 3 * TlsEngine::kSealAhead) << "the plaintext grew with what passed";
    // The close: what was sealed of a write under way is completed, the rest is dropped.
    std::string server = p.server_reads();
    p.to_server();
    server += p.server_reads();
    p.engine.cut_after_current_write();
    p.drain();
    p.engine.close_notify();
    p.to_server();
    bool closed = false;
    server += p.server_reads(&closed);
    EXPECT_TRUE(closed);
    const std::string expected = joined(all);
    ASSERT_LE(server.size(), expected.size());
    EXPECT_EQ(server, expected.substr(0, server.size()));
    // It ends at a write's end.
    std::size_t end = 0;
    bool at_end = server.empty();
    for (const std::string& w : all) {
        end += w.size();
        at_end = at_end || end == server.size();
    }
    EXPECT_TRUE(at_end);
}

TEST(TlsEngine, AFeedPastOneStepOrWhileTheOutputIsAtItsBoundIsRefusedAndTakesNothing) {
    // The engine's bounds hold whatever its transport does: more than one step of input at
    // once, or any input while the output is at its bound, is refused as bad input and
    // nothing of it is taken, so the same bytes fed within the bounds read as ever after.
    Pair p;
    (void)p.read_all();
    p.server_writes(std::string(12000, 'a'));
    p.server_writes(std::string(12000, 'b'));
    std::vector<std::uint8_t> input = p.from_server();
    ASSERT_GT(input.size(), TlsEngine::kInputStep);
    const auto whole = p.engine.feed(input);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().kind, corvexa::IoErrorKind::InvalidInput);

    // Within the bounds: the data, then answers to requested key updates that the socket
    // does not take, until the output holds its bound.
    std::string got;
    std::array<std::uint8_t, 4096> buf{};
    const auto feed_step = [&] {
        const std::size_t n = std::min(input.size(), TlsEngine::kInputStep);
        auto fed = p.engine.feed(std::span(input).first(n));
        if (fed) input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(n));
        return fed;
    };
    while (p.engine.wants_input()) {
        if (input.empty()) {
            for (int i = 0; i < 500; ++i) p.server_asks_key_update();
            input = p.from_server();
        }
        ASSERT_TRUE(feed_step());
        got += p.read_all();
    }
    EXPECT_EQ(got, std::string(12000, 'a') + std::string(12000, 'b'));
    if (input.empty()) {
        p.server_asks_key_update();
        input = p.from_server();
    }
    const std::size_t waiting = p.engine.output_waiting();
    const std::size_t left = input.size();
    const auto refused = feed_step();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, corvexa::IoErrorKind::InvalidInput);
    EXPECT_EQ(input.size(), left);
    auto r = p.engine.read(buf);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(p.engine.output_waiting(), waiting) << "the refused input was taken";

    // Once the socket takes the output, the rest is taken, and what follows reads.
    p.engine.consumed(p.engine.output_waiting());
    while (!input.empty()) {
        ASSERT_TRUE(feed_step());
        EXPECT_EQ(p.read_all(), "");
        p.engine.consumed(p.engine.output_waiting());
    }
    p.server_writes("after");
    input = p.from_server();
    ASSERT_TRUE(feed_step());
    EXPECT_EQ(p.read_all(), "after");
}
