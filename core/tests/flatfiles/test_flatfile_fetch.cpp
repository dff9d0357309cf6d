// Whole flat-file requests against the local flat-file peer: every dataset in every
// format byte for byte, rows in memory, and each scripted server fault with its error,
// its retries and a clean directory afterwards.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "blob_bytes.hpp"
#include "corvexa/flatfiles/arrow.hpp"
#include "corvexa/flatfiles/decoded.hpp"
#include "corvexa/flatfiles/session.hpp"
#include "corvexa/kesta/connection.hpp"
#include "corvexa/observability/log.hpp"
#include "corvexa/util/cancelled.hpp"
#include "corvexa/util/runtime.hpp"
#include "corvexa/util/task.hpp"
#include "support/peer_process.hpp"
#include "util/async_test_support.hpp"

namespace corvexa::flatfiles {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Dataset {
    const char* name;
    SecType sec;
    ReqType req;
};
constexpr Dataset kDatasets[] = {
    {"option_eod", SecType::OPTION, ReqType::EOD},
    {"option_open_interest", SecType::OPTION, ReqType::OPEN_INTEREST},
    {"option_trade_quote", SecType::OPTION, ReqType::TRADE_QUOTE},
    {"stock_eod", SecType::STOCK, ReqType::EOD},
    {"stock_trade_quote", SecType::STOCK, ReqType::TRADE_QUOTE},
};
constexpr std::string_view kDate = "20240102";

// TMPDIR names a directory of the test's own while this lives, so what a call leaves in
// the system's temporary directory shows there, apart from what other processes of the
// machine keep in theirs.
class OwnTempDir {
public:
    explicit OwnTempDir(std::string dir) : dir_(std::move(dir)) {
        if (const char* v = std::getenv("TMPDIR")) saved_ = v;
        fs::create_directory(dir_);
        ::setenv("TMPDIR", dir_.c_str(), 1);
    }
    OwnTempDir(const OwnTempDir&) = delete;
    OwnTempDir& operator=(const OwnTempDir&) = delete;
    ~OwnTempDir() {
        if (saved_) ::setenv("TMPDIR", saved_->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }

    // The names of what the directory holds.
    std::set<std::string> entries() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
        return out;
    }

private:
    std::string dir_;
    std::optional<std::string> saved_;
};

class FlatFileFetch : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = new std::string(test_support::make_temp_dir("fffetch"));
        ASSERT_TRUE(test_support::run_peer_script("flatfile_blob.py", {*root_ + "/fx"}));
    }
    static void TearDownTestSuite() {
        fs::remove_all(*root_);
        delete root_;
    }

    void SetUp() override {
        work_ = test_support::make_temp_dir("ffwork");
        settings_.initial_backoff = Duration::from_millis(5);
        settings_.max_backoff = Duration::from_millis(20);
        settings_.jitter = false;
        settings_.read_timeout_secs = 1;
        settings_.connect_timeout_secs = 2;
        settings_.max_attempts = 3;
    }
    // The peer goes first: it writes its log line for a connection only once the client has
    // left it, which may be after the test's last call returned.
    void TearDown() override {
        peer_.reset();
        fs::remove_all(work_);
    }

    static std::string fixture(std::string_view name) { return *root_ + "/fx/" + std::string(name); }

    // Starts the peer with the given connection plans; every dataset is served.
    void start(json plans, int chunk = 777, int host_copies = 1) {
        log_ = work_ + "/peer.log";
        held_ = work_ + "/peer.held";
        peer_ = start_peer("peer", std::move(plans), "server", chunk);
        ASSERT_TRUE(peer_);
        auto pin = tls::parse_pin_hex(peer_->value("PIN"));
        ASSERT_TRUE(pin);
        verifier_ = tls::PinnedVerifier::create({"127.0.0.1"}, *pin);
        settings_.hosts.assign(static_cast<std::size_t>(host_copies), {"127.0.0.1", peer_->port()});
    }

    // A peer of its own, `name`, serving every dataset under the certificate `cert_name`
    // ("wrong-host": a key other than the pinned one) and logging to work_/{name}.log.
    std::unique_ptr<test_support::PeerProcess> start_peer(const std::string& name, json plans,
                                                          const char* cert_name = "server", int chunk = 777) const {
        json files;
        for (const auto& d : kDatasets)
            files[fmt::format("{}/{}/{}", flatfiles::name(d.sec), req_code(d.req), kDate)] =
                fixture(std::string(d.name) + ".blob");
        const json scenario = {{"files", files},
                               {"chunk", chunk},
                               {"log", work_ + "/" + name + ".log"},
                               {"held", work_ + "/" + name + ".held"},
                               {"connections", std::move(plans)}};
        const std::string path = work_ + "/" + name + ".json";
        std::ofstream(path) << scenario.dump();
        return test_support::PeerProcess::start(
            "flatfile_peer.py", {"--tls", *root_ + "/certs", "--scenario", path, "--cert-name", cert_name});
    }

    FetchContext ctx() const { return FetchContext{creds_, settings_, *verifier_, never_}; }

    // The peer's record of each connection, in the order they ended, once at least
    // `expected` have been written (the peer writes after the client has its answer).
    std::vector<json> connections(std::size_t expected = 0) const { return connections_in(log_, expected); }
    static std::vector<json> connections_in(const std::string& log, std::size_t expected) {
        (void)util::testing::eventually([&] {
            std::ifstream f(log);
            std::size_t n = 0;
            for (std::string line; std::getline(f, line);) ++n;
            return n >= expected;
        });
        std::vector<json> out;
        std::ifstream f(log);
        for (std::string line; std::getline(f, line);) out.push_back(json::parse(line));
        return out;
    }

    // Files in the output directory other than the peer's own.
    std::set<std::string> leftovers() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(work_ + "/out"))
            out.insert(e.path().filename().string());
        return out;
    }

    static std::string* root_;
    std::string work_, log_, held_;
    auth::Credentials creds_{"me@example.com", "secret"};
    config::FlatFilesConfig settings_;
    std::shared_ptr<const tls::PinnedVerifier> verifier_;
    util::Stop never_ = util::Stop::never();
    std::unique_ptr<test_support::PeerProcess> peer_;
};
std::string* FlatFileFetch::root_ = nullptr;

TEST_F(FlatFileFetch, EveryDatasetInEveryFormatMatchesTheExpectedText) {
    start(json::array({json::object(), json{{"answer", "notice"}}}));
    const std::pair<FlatFileFormat, const char*> formats[] = {
        {FlatFileFormat::Csv, "csv"}, {FlatFileFormat::Jsonl, "jsonl"}, {FlatFileFormat::Json, "json"},
        {FlatFileFormat::Html, "html"}};
    std::set<std::string> written;
    for (const auto& d : kDatasets) {
        for (const auto& [format, ext] : formats) {
            // No extension given: the format's is added, and the directory is created.
            auto out = pull_and_decode_to_file(ctx(), d.sec, d.req, kDate, work_ + "/out/" + d.name, format);
            ASSERT_TRUE(out) << d.name << " " << ext << ": " << out.error().display();
            EXPECT_EQ(*out, fmt::format("{}/out/{}.{}", work_, d.name, ext));
            EXPECT_EQ(test::read_file(*out), test::read_file(fixture(fmt::format("{}.{}", d.name, ext))))
                << d.name << "." << ext;
            written.insert(fmt::format("{}.{}", d.name, ext));
        }
    }
    EXPECT_EQ(leftovers(), written);  // no scratch or raw file remains

    // Requests are exact and every attempt has its own id.
    std::set<std::int64_t> ids;
    for (const auto& c : connections()) {
        ids.insert(c["id"].get<std::int64_t>());
        EXPECT_EQ(c["login"]["id"], -1);
        EXPECT_EQ(c["version"]["payload"], "000000317b227465726d696e616c2e76657273696f6e223a22312e382e362d41222c22636c69"
                                           "656e74223a22636f7276657861227d");
    }
    EXPECT_EQ(ids.size(), 20u);
}

TEST_F(FlatFileFetch, RowsInMemoryMatchTheBuilder) {
    const OwnTempDir tmp(work_ + "/tmp");  // before the peer and the runtime start threads
    start(json::array({json::object()}));
    for (const auto& d : kDatasets) {
        auto rows = pull_and_decode_to_memory(ctx(), d.sec, d.req, kDate);
        ASSERT_TRUE(rows) << rows.error().display();
        std::ifstream expected(fixture(std::string(d.name) + ".rows"));
        std::size_t i = 0;
        for (std::string line; std::getline(expected, line); ++i) {
            ASSERT_LT(i, rows->size());
            const json want = json::parse(line);
            const FlatFileRow& got = (*rows)[i];
            EXPECT_EQ(got.symbol, want[0].get<std::string>());
            EXPECT_EQ(got.expiration.has_value(), !want[1].is_null());
            EXPECT_EQ(got.strike, want[2].is_null() ? std::nullopt : std::optional(want[2].get<double>()));
            EXPECT_EQ(got.right, want[3].is_null() ? std::nullopt : std::optional(want[3].get<std::string>()[0]));
            ASSERT_EQ(got.values.size(), want[4].size());
            for (std::size_t k = 0; k < got.values.size(); ++k) {
                const auto& w = want[4][k];
                EXPECT_EQ(got.values[k].first, w[0].get<std::string>());
                if (w[1] == "float") EXPECT_EQ(std::get<double>(got.values[k].second), w[2].get<double>());
                else EXPECT_EQ(std::get<std::int32_t>(got.values[k].second), w[2].get<std::int32_t>());
            }
        }
        EXPECT_EQ(i, rows->size()) << d.name;
    }
    EXPECT_EQ(tmp.entries(), std::set<std::string>{}) << "no scratch file remains";

    // One dataset as an Arrow batch: contract columns, then Float64 prices and Int32 the rest.
    auto rows = pull_and_decode_to_memory(ctx(), SecType::STOCK, ReqType::EOD, kDate);
    ASSERT_TRUE(rows);
    auto batch = rows_to_arrow(*rows);
    ASSERT_TRUE(batch) << batch.error().display();
    EXPECT_EQ(batch->length(), static_cast<std::int64_t>(rows->size()));
    const auto& schema = batch->schema();
    EXPECT_EQ(schema[0], (columnar::Field{"symbol", columnar::ArrowType::Utf8, false}));
    EXPECT_EQ(schema[2], (columnar::Field{"strike", columnar::ArrowType::Float64, true}));
    EXPECT_EQ(batch->columns()[2].null_count, batch->length());
    EXPECT_EQ(schema[4], (columnar::Field{"ms_of_day", columnar::ArrowType::Int32, false}));
    EXPECT_EQ(schema[6], (columnar::Field{"open", columnar::ArrowType::Float64, false}));
}

TEST_F(FlatFileFetch, ScriptedFaults) {
    struct Case {
        const char* name;
        json plans;
        std::uint32_t max_attempts;
        int hosts;
        std::string error;  // the display's start; empty: success
        std::size_t connections;
    };
    const Case cases[] = {
        {"login refused for bad credentials: no retry, no other host", {{{"login", "disconnect:0"}}}, 3, 2,
         "FLATFILES unavailable: market-data auth rejected (RemoveReason ord=0)", 1},
        {"short DISCONNECTED: the next host is tried", {{{"login", "disconnect:short"}}, json::object()}, 1, 2, "", 2},
        {"rate limited: stop walking hosts but try again", {{{"login", "disconnect:12"}}}, 2, 2,
         "FLATFILES unavailable: market-data auth rejected (RemoveReason ord=12)", 2},
        {"token before metadata", {{{"login", "token-first"}}}, 1, 1, "", 1},
        {"request rejected", {{{"answer", "reject:no data for that day"}}}, 3, 1,
         "FLATFILES unavailable: FLAT_FILE request rejected: no data for that day", 1},
        {"cut mid-file, then served", {{{"answer", "truncate:2000"}}, json::object()}, 3, 1, "", 2},
        {"cut mid-file every time", {{{"answer", "truncate:2000"}}}, 2, 1,
         "FLATFILES unavailable: stream truncated after 2000 bytes", 2},
        {"cut before any chunk", {{{"answer", "truncate:0"}}}, 1, 1, "IO error: ", 1},
        {"reset mid-file", {{{"answer", "reset:2000"}}}, 2, 1, "IO error: Connection reset by peer", 2},
        {"silent server", {{{"answer", "stall"}}}, 1, 1, "FLATFILES unavailable: stream truncated after 0 bytes", 1},
        {"stall mid-file", {{{"answer", "stall-after:1500"}}}, 1, 1,
         "FLATFILES unavailable: stream truncated after 1500 bytes", 1},
        {"foreign request id", {{{"answer", "foreign"}}}, 3, 1, "configuration error", 1},
        {"DISCONNECTED mid-file", {{{"answer", "disconnect:4"}}}, 2, 1,
         "FLATFILES unavailable: market-data auth rejected (RemoveReason ord=4)", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(work_);
        fs::create_directories(work_ + "/out");
        start(c.plans, 1000, c.hosts);
        settings_.max_attempts = c.max_attempts;
        test::write_file(work_ + "/out/day.csv", {'o', 'l', 'd'});
        auto r = pull_and_decode_to_file(ctx(), SecType::STOCK, ReqType::EOD, kDate, work_ + "/out/day.csv",
                                         FlatFileFormat::Csv);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_EQ(test::read_file(*r), test::read_file(fixture("stock_eod.csv")));
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display().rfind(c.error, 0), 0u) << r.error().display();
            // Whatever the failure, it names the host whose attempt it ended.
            const std::string host = fmt::format("(flat-file host 127.0.0.1:{})", peer_->port());
            EXPECT_NE(r.error().display().find(host), std::string::npos) << r.error().display();
            EXPECT_EQ(test::read_file(work_ + "/out/day.csv"), "old");
        }
        EXPECT_EQ(leftovers(), std::set<std::string>{"day.csv"});
        const auto conns = connections(c.connections);
        EXPECT_EQ(conns.size(), c.connections);
        std::set<std::int64_t> ids;
        for (const auto& conn : conns)
            if (conn.contains("id")) {
                EXPECT_TRUE(ids.insert(conn["id"].get<std::int64_t>()).second);
            }
    }
}

// A file the process may not grow that large (as under `ulimit -f`, or on a file system
// with a file size limit) fails at the first attempt: fetching it again cannot help. What
// was written goes, whichever file reached the limit: the download (the blob is 3.5 KiB)
// or the output written from it (the CSV is 15 KiB).
TEST_F(FlatFileFetch, AFileSizeLimitIsNotRetried) {
    start(json::array({json::object()}));
    for (const rlim_t limit : {rlim_t{1024}, rlim_t{8192}}) {
        SCOPED_TRACE(limit);
        fs::remove_all(work_ + "/out");
        fs::create_directories(work_ + "/out");
        const std::size_t seen = connections().size();
        rlimit before{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
        const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);  // EFBIG instead of the signal, as in Python
        const rlimit cap{limit, before.rlim_max};
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &cap), 0);
        auto r = pull_and_decode_to_file(ctx(), SecType::STOCK, ReqType::EOD, kDate, work_ + "/out/day.csv",
                                         FlatFileFormat::Csv);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
        std::signal(SIGXFSZ, old_handler);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), Error::io(IoError::from_errno(EFBIG)).display());
        EXPECT_EQ(connections(seen + 1).size(), seen + 1);
        EXPECT_TRUE(leftovers().empty());
    }
}

TEST_F(FlatFileFetch, ForeignIdNamesTheFrame) {
    start(json::array({json{{"answer", "foreign"}}}));
    auto r = pull_and_decode_to_memory(ctx(), SecType::OPTION, ReqType::EOD, kDate);
    ASSERT_FALSE(r);
    const std::string text = r.error().display();
    EXPECT_NE(text.find("flatfiles: unexpected response id="), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(fmt::format("msg=217 (flat-file host 127.0.0.1:{})", peer_->port()))) << text;
}

TEST_F(FlatFileFetch, SilentLoginTimesOutPerHost) {
    start(json::array({json{{"login", "stall"}}}));
    settings_.connect_timeout_secs = 1;
    settings_.max_attempts = 1;
    const auto t0 = std::chrono::steady_clock::now();
    auto r = pull_and_decode_to_memory(ctx(), SecType::STOCK, ReqType::EOD, kDate);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              fmt::format("IO error: market-data connect/login to 127.0.0.1:{} timed out after 1s", peer_->port()));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));

    // With a second host, its outcome replaces the first host's time-out.
    start(json::array({json{{"login", "stall"}}, json::object()}), 777, 2);
    auto rows = pull_and_decode_to_memory(ctx(), SecType::STOCK, ReqType::EOD, kDate);
    EXPECT_TRUE(rows) << rows.error().display();
}

// A host whose key is not the pinned one is refused on its own: the walk goes on to the
// next host. When every host refuses, the last refusal is the error, and no further
// attempt retries it.
TEST_F(FlatFileFetch, AHostWithAnotherKeyIsRefusedAndTheWalkGoesOn) {
    start(json::array({json::object()}));
    const std::string wrong_log = work_ + "/wrong.log";
    auto wrong = start_peer("wrong", json::array({json::object()}), "wrong-host");
    ASSERT_TRUE(wrong);
    const auto wrong_connections = [&](std::size_t expected) { return connections_in(wrong_log, expected); };
    const json refused{{"tls", "refused"}};

    // The refusing host first, then the working one: the second serves the file.
    settings_.hosts.insert(settings_.hosts.begin(), {"127.0.0.1", wrong->port()});
    auto rows = pull_and_decode_to_memory(ctx(), SecType::STOCK, ReqType::EOD, kDate);
    ASSERT_TRUE(rows) << rows.error().display();
    EXPECT_EQ(wrong_connections(1), std::vector<json>{refused});
    const auto served = connections(1);
    ASSERT_EQ(served.size(), 1u);
    EXPECT_FALSE(served[0].contains("tls"));

    // Every host refuses (the working one, under another pin, too): the last host's refusal.
    verifier_ = tls::PinnedVerifier::create({"127.0.0.1"}, tls::Sha256Pin{});
    auto r = pull_and_decode_to_memory(ctx(), SecType::STOCK, ReqType::EOD, kDate);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<Error::Tls>()) << r.error().debug();
    EXPECT_EQ(r.error().display(),
              fmt::format("TLS error: TLS handshake with 127.0.0.1:{} failed: SPKI pin mismatch: presented leaf "
                          "SubjectPublicKeyInfo did not match the expected Velquor pin for host \"127.0.0.1\"",
                          peer_->port()));
    EXPECT_EQ(wrong_connections(2), (std::vector<json>{refused, refused}));
    EXPECT_EQ(connections(2), (std::vector<json>{served[0], refused}));
}

// A refused host is not tried again by the request's later attempts: the refusal first,
// then a working host that cuts its first answer short. The retry walks past the refusing
// host straight to the working one, which serves the file.
TEST_F(FlatFileFetch, ARequestsRetryPassesTheHostThatRefusedItsConnection) {
    start(json::array({json{{"answer", "truncate:2000"}}, json::object()}));
    const std::string wrong_log = work_ + "/wrong.log";
    auto wrong = start_peer("wrong", json::array({json::object()}), "wrong-host");
    ASSERT_TRUE(wrong);
    settings_.hosts.insert(settings_.hosts.begin(), {"127.0.0.1", wrong->port()});

    auto rows = pull_and_decode_to_memory(ctx(), SecType::STOCK, ReqType::EOD, kDate);
    ASSERT_TRUE(rows) << rows.error().display();
    EXPECT_EQ(connections(2).size(), 2u);
    // The peer writes its line once the client has left; the one connection is long over.
    EXPECT_EQ(connections_in(wrong_log, 1), (std::vector<json>{json{{"tls", "refused"}}}));
}

// A walk that met a failure another attempt may mend, on a host that did not refuse its
// connection, is retried whatever a later host said, so the hosts' order does not decide
// whether a request is served; the retry's warning names that host. A walk in which every
// host refused ends at its first attempt. The request's error, once its attempts have run
// out, is its last attempt's, which passes by the hosts that refused.
TEST_F(FlatFileFetch, AWalkThatMetATransientFailureIsRetriedWhateverALaterHostSaid) {
    const json stall_once = json::array({json{{"login", "stall"}}, json::object()});
    const json stall = json::array({json{{"login", "stall"}}});
    const json serve = json::array({json::object()});
    constexpr const char* kTimedOut = "IO error: market-data connect/login to 127.0.0.1:{} timed out after 1s";
    constexpr const char* kRefused = "TLS error: TLS handshake with 127.0.0.1:{} failed: SPKI pin mismatch";
    struct Host {
        const char* cert;
        json plans;
        std::size_t connections;  // what the request opened on it
    };
    struct Case {
        const char* name;
        std::vector<Host> hosts;
        std::uint32_t max_attempts;
        std::optional<std::pair<std::size_t, const char*>> error;  // the failing host and its error's start
        std::vector<std::size_t> warned;  // the host each retry's warning names
    };
    const Case cases[] = {
        {"stalls once, then refuses", {{"server", stall_once, 2}, {"wrong-host", serve, 1}}, 3, std::nullopt, {0}},
        {"refuses, then stalls once", {{"wrong-host", serve, 1}, {"server", stall_once, 2}}, 3, std::nullopt, {1}},
        {"every host refuses", {{"wrong-host", serve, 1}, {"wrong-host", serve, 1}}, 3, {{1, kRefused}}, {}},
        {"stalls, then refuses, one attempt", {{"server", stall_once, 1}, {"wrong-host", serve, 1}}, 1,
         {{0, kTimedOut}}, {}},
        {"stalls for ever, then refuses", {{"server", stall, 3}, {"wrong-host", serve, 1}}, 3, {{0, kTimedOut}},
         {0, 0}},
        {"two hosts stall once", {{"server", stall_once, 2}, {"server", stall_once, 1}}, 3, std::nullopt, {1}},
    };
    settings_.connect_timeout_secs = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(work_);
        fs::create_directories(work_);
        std::vector<std::unique_ptr<test_support::PeerProcess>> peers;
        settings_.hosts.clear();
        for (std::size_t i = 0; i < c.hosts.size(); ++i) {
            peers.push_back(start_peer(fmt::format("host{}", i), c.hosts[i].plans, c.hosts[i].cert));
            ASSERT_TRUE(peers.back());
            settings_.hosts.emplace_back("127.0.0.1", peers.back()->port());
        }
        auto pin = tls::parse_pin_hex(peers[0]->value("PIN"));  // every peer announces the pinned key's
        ASSERT_TRUE(pin);
        verifier_ = tls::PinnedVerifier::create({"127.0.0.1"}, *pin);
        settings_.max_attempts = c.max_attempts;
        const auto address = [&](std::size_t host) { return fmt::format("127.0.0.1:{}", peers[host]->port()); };

        log::Capture capture;
        auto rows = pull_and_decode_to_memory(ctx(), SecType::STOCK, ReqType::EOD, kDate);
        if (!c.error) {
            EXPECT_TRUE(rows) << rows.error().display();
        } else {
            ASSERT_FALSE(rows);
            const std::string want = fmt::format(fmt::runtime(c.error->second), peers[c.error->first]->port());
            EXPECT_EQ(rows.error().display().rfind(want, 0), 0u) << rows.error().display();
        }
        std::vector<std::size_t> warned;
        for (const auto& e : capture.events()) {
            if (e.message != "flatfile_request: transient failure, will retry") continue;
            const std::string error = e.field_text("error");
            for (std::size_t i = 0; i < peers.size(); ++i)
                if (error.find(address(i)) != std::string::npos) warned.push_back(i);
        }
        EXPECT_EQ(warned, c.warned);
        for (std::size_t i = 0; i < c.hosts.size(); ++i) {
            EXPECT_EQ(connections_in(work_ + fmt::format("/host{}.log", i), c.hosts[i].connections).size(),
                      c.hosts[i].connections)
                << "host " << i;
        }
    }
}

// The connection steps of a flat-file request log under the flat-file target, never under
// the streaming connection's.
TEST_F(FlatFileFetch, ConnectionsLogUnderTheFlatFileTarget) {
    start(json::array({json::object()}));
    log::Capture capture;
    auto r = pull_and_decode_to_memory(ctx(), SecType::STOCK, ReqType::EOD, kDate);
    ASSERT_TRUE(r) << r.error().display();
    std::vector<std::string> flat;
    for (const auto& e : capture.events()) {
        EXPECT_NE(e.target, kesta::kConnectionLogTarget) << e.message;
        EXPECT_EQ(e.message.find("KESTA"), std::string::npos) << e.message;  // the real-time service's name
        if (e.target == kLogTarget && e.message.find("connect") != std::string::npos) flat.push_back(e.message);
    }
    EXPECT_EQ(flat, (std::vector<std::string>{"attempting flat-file connection", "flat-file connected"}));
}

TEST_F(FlatFileFetch, ValidationComesBeforeAnyConnection) {
    start(json::array({json::object()}));
    auto r = pull_and_decode_to_file(ctx(), SecType::STOCK, ReqType::OHLC, "2024-01-02", work_ + "/out/x",
                                     FlatFileFormat::Csv);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              Error::config_invalid("flatfiles.dataset", "flat-file service does not serve stock ohlc").display());
    EXPECT_FALSE(fs::exists(work_ + "/out"));
    peer_.reset();
    EXPECT_TRUE(connections().empty());
}

// A download the peer holds mid-file stops, and its files are gone, by the time the stop
// returns: a cancelled awaiter, and the end of the runtime (the process's exit), where no
// awaiter is left to cancel it.
TEST_F(FlatFileFetch, AStoppedRequestEndsBeforeTheStopReturns) {
    using Handle = util::JoinHandle<std::string>;
    const std::pair<const char*, std::function<void(Handle&, util::Runtime&)>> stops[] = {
        {"the awaiter cancelled",
         [](Handle& handle, util::Runtime&) {
             handle.abort();
             auto joined = handle.wait();
             EXPECT_TRUE(!joined || (!*joined && util::is_cancelled(joined->error())));
         }},
        {"the runtime's end",
         [](Handle&, util::Runtime& runtime) { runtime.end(std::chrono::steady_clock::now() + std::chrono::seconds(15)); }},
    };
    for (const auto& [name, stop] : stops) {
        SCOPED_TRACE(name);
        fs::remove_all(work_);
        fs::create_directories(work_);
        start(json::array({json{{"answer", "stall-after:3000"}}}), 1000);
        settings_.read_timeout_secs = 20;  // outlasts the runtime's end
        auto runtime = util::Runtime::create({});
        ASSERT_TRUE(runtime);
        // Held apart so it can go before the runtime it runs on.
        std::optional handle(util::spawn((*runtime)->executor(),
                                         flatfile_request_with_config(**runtime, creds_, SecType::STOCK, ReqType::EOD,
                                                                      std::string(kDate), work_ + "/out/day",
                                                                      FlatFileFormat::Csv, settings_, verifier_)));
        // Wait until the download is mid-file: the peer has sent its bytes and holds the
        // connection. (A file in the output directory is no sign: the check that the directory
        // takes new files makes one before any connection.)
        ASSERT_TRUE(util::testing::eventually([&] { return fs::exists(held_); }));
        const auto t0 = std::chrono::steady_clock::now();
        stop(*handle, **runtime);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
        EXPECT_TRUE(fs::is_empty(work_ + "/out"));  // scratch files are gone by the time the stop returns
        // The stopped call closed its connection: the peer saw the client leave mid-file.
        const auto seen = connections(1);
        ASSERT_EQ(seen.size(), 1u) << json(seen).dump();
        EXPECT_EQ(seen[0].value("code", 0), 217) << seen[0].dump();
        // Shutting the runtime down waits for every job still on its blocking pool, so anything
        // of the call that outlived it would have touched the directory by now.
        handle.reset();
        runtime->reset();
        EXPECT_TRUE(fs::is_empty(work_ + "/out"));
    }
}

// A server that takes the TCP connection and never answers the TLS handshake: a stop ends
// the handshake, well inside the connect time-out, as the request's cancellation.
TEST(FlatFileLogin, AStopEndsAHandshakeTheServerNeverAnswers) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 4), 0);  // the kernel completes the connections; nobody accepts
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    config::FlatFilesConfig settings;
    settings.hosts.assign(2, {"127.0.0.1", ntohs(a.sin_port)});
    settings.connect_timeout_secs = 30;
    const auto verifier = tls::PinnedVerifier::create({"127.0.0.1"}, *tls::parse_pin_hex(std::string(64, '0')));
    const auth::Credentials creds{"me@example.com", "secret"};
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop = true;
    });
    const auto t0 = std::chrono::steady_clock::now();
    RefusedHosts refused;
    auto session = connect_and_login(creds, settings, *verifier, util::Stop(stop), refused);
    const auto took = std::chrono::steady_clock::now() - t0;
    stopper.join();
    ::close(listener);
    ASSERT_FALSE(session);
    EXPECT_TRUE(util::is_cancelled(session.error())) << session.error().display();
    EXPECT_LT(took, std::chrono::seconds(10));
}

}  // namespace
}  // namespace corvexa::flatfiles

namespace corvexa::flatfiles {
namespace {

TEST_F(FlatFileFetch, LoginAnswers) {
    struct Case {
        const char* frames;
        std::string outcome;  // the bundle, or the error display before the host's name
        bool failed = false;
    };
    const Case cases[] = {
        {"3,1", R"({"bundle":0})"},
        {"100,100,100,4,3", R"({"bundle":4})"},
        {"3x,4", "ab\xEF\xBF\xBD" "c"},
        {"100,100,100,100,100,100", Error::auth(AuthErrorKind::ServerError, "market-data auth did not return METADATA bundle").display(), true},
        {"3,3,3,3,3,3", Error::auth(AuthErrorKind::ServerError, "market-data auth did not return SESSION_TOKEN").display(), true},
        {"100,7", Error::auth(AuthErrorKind::ServerError, "unexpected historical frame during login: msg=7 size=0").display(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames);
        start(json::array({json{{"login", std::string("frames:") + c.frames}}}));
        RefusedHosts refused;
        auto session = connect_and_login(creds_, settings_, *verifier_, util::Stop::never(), refused);
        const std::string host = fmt::format(" (flat-file host 127.0.0.1:{})", peer_->port());
        EXPECT_EQ(session ? session->bundle : session.error().display(), c.failed ? c.outcome + host : c.outcome);
    }
}

}  // namespace
}  // namespace corvexa::flatfiles

#include "corvexa/client/client.hpp"

namespace corvexa::flatfiles {
namespace {

// The unified client reaches the flat-file servers with its own settings: the flat-file
// host list and the streaming pin and host names.
TEST_F(FlatFileFetch, UnifiedClientUsesItsOwnSettings) {
    start(json::array({json::object()}));
    auto runtime = util::Runtime::create({});
    ASSERT_TRUE(runtime);
    auto make_client = [&](std::string pin, std::vector<std::string> names) {
        config::DirectConfig cfg;
        cfg.flatfiles = settings_;
        cfg.streaming.pin_sha256 = std::move(pin);
        cfg.streaming.allowed_hosts = std::move(names);
        return std::make_shared<client::Client>(nullptr, creds_, std::move(cfg), orva::TierCodes{});
    };
    auto run = [&](auto task) {
        auto joined = util::spawn((*runtime)->executor(), std::move(task)).wait();
        EXPECT_TRUE(joined);
        return std::move(*joined);
    };

    auto client = make_client(peer_->value("PIN"), {"127.0.0.1"});
    auto out = run(client->flatfile_to_path(*runtime, SecType::STOCK, ReqType::EOD, std::string(kDate),
                                            work_ + "/out/day", FlatFileFormat::Jsonl));
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(*out, work_ + "/out/day.jsonl");
    EXPECT_EQ(test::read_file(*out), test::read_file(fixture("stock_eod.jsonl")));
    // The request holds what it needs: the client may go before it runs.
    auto pending = client->flatfile_request_decoded(*runtime, SecType::OPTION, ReqType::OPEN_INTEREST,
                                                    std::string(kDate));
    client.reset();
    auto rows = run(std::move(pending));
    ASSERT_TRUE(rows) << rows.error().display();
    EXPECT_FALSE(rows->empty());
    EXPECT_EQ(leftovers(), std::set<std::string>{"day.jsonl"});

    // A server name outside the streaming names is a TLS refusal; a malformed pin a
    // configuration error before anything connects.
    auto refused = run(make_client(peer_->value("PIN"), {"localhost"})
                           ->flatfile_request_decoded(*runtime, SecType::STOCK, ReqType::EOD, std::string(kDate)));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<Error::Tls>()) << refused.error().debug();
    auto bad_pin = run(make_client("00", {"127.0.0.1"})
                           ->flatfile_to_path(*runtime, SecType::STOCK, ReqType::EOD, std::string(kDate),
                                              work_ + "/out/other", FlatFileFormat::Csv));
    ASSERT_FALSE(bad_pin);
    EXPECT_NE(bad_pin.error().display().find("streaming.pin_sha256"), std::string::npos)
        << bad_pin.error().display();
    EXPECT_EQ(leftovers(), std::set<std::string>{"day.jsonl"});
    const auto seen = connections(3);  // two pulls, then the one refused handshake
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), json{{"tls", "refused"}}), 1);
}

}  // namespace
}  // namespace corvexa::flatfiles
