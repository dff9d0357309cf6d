// The figures the pages give for the core's rhythms and bounds are those of the constants
// that make them. A figure is held wherever the pages state it, not in one sentence: each
// is found by the patterns of its every statement, on every page a reader reads (README.md,
// ARCHITECTURE.md, docs/, the core's READMEs; the page's words, whitespace folded), and
// each statement found is compared with the constant. So a constant changed without its
// pages, or one statement edited without the others, fails here; and the patterns must
// still find the statements counted, so that a statement reworded past its patterns fails
// too instead of going unheld. Every raw string of this file is such a pattern:
// tests/test_page_figures.py reads them as the figures held here, and fails on a figure of
// the pages that no pattern holds and its list does not give. (The binding's figures and
// the core's read from their definitions: tests/test_page_figures.py.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "corvexa/auth/auvrel.hpp"
#include "corvexa/client/streaming_state.hpp"
#include "corvexa/columnar/tick_batch.hpp"
#include "corvexa/config/reconnect.hpp"
#include "corvexa/config/runtime.hpp"
#include "corvexa/config/streaming.hpp"
#include "corvexa/flatfiles/blob.hpp"
#include "corvexa/flatfiles/session.hpp"
#include "corvexa/kesta/ring.hpp"
#include "corvexa/kesta/streaming_client.hpp"
#include "corvexa/orva/client/read_ahead.hpp"
#include "corvexa/orva/decode/stop.hpp"
#include "corvexa/orva/stream/decode_pool.hpp"
#include "corvexa/util/backoff.hpp"
#include "corvexa/util/runtime.hpp"
#include "corvexa/util/stop.hpp"

namespace page_figures {

namespace fs = std::filesystem;

// The page's words, separated by single spaces, so that a figure may be matched across
// the page's line breaks.
std::string page_words(const std::string& page) {
    std::ifstream in(std::string(CORVEXA_SOURCE_DIR) + "/" + page);
    std::string text, word;
    while (in >> word) text += word + ' ';
    return text;
}

// The pages a reader reads, from the source root.
std::vector<std::string> pages() {
    const fs::path root(CORVEXA_SOURCE_DIR);
    std::vector<std::string> out{"README.md", "ARCHITECTURE.md"};
    std::vector<std::string> more;
    for (const auto& e : fs::directory_iterator(root / "docs"))
        if (e.path().extension() == ".md") more.push_back(fs::relative(e.path(), root).generic_string());
    for (const auto& e : fs::recursive_directory_iterator(root / "core"))
        if (e.path().filename() == "README.md") more.push_back(fs::relative(e.path(), root).generic_string());
    std::sort(more.begin(), more.end());
    out.insert(out.end(), more.begin(), more.end());
    return out;
}

// A figure as the pages write it: a number word, digits with thousands commas, or 2^N.
unsigned long long number(std::string figure) {
    static const std::map<std::string, unsigned long long> kWords{{"one", 1}, {"two", 2}, {"three", 3}, {"four", 4}};
    if (const auto word = kWords.find(figure); word != kWords.end()) return word->second;
    if (figure.starts_with("2^")) return 1ULL << std::stoull(figure.substr(2));
    std::erase(figure, ',');
    return std::stoull(figure);
}

struct Statement {
    std::string page;
    std::string text;  // the words around the figure
    unsigned long long figure;
};

// Every statement the patterns find on the pages: the first group of each match, a place
// on a page that two patterns find counted once.
std::vector<Statement> statements(const std::vector<std::string>& patterns) {
    std::vector<Statement> out;
    for (const std::string& page : pages()) {
        const std::string text = page_words(page);
        std::set<std::ptrdiff_t> seen;
        for (const std::string& pattern : patterns) {
            const std::regex re(pattern);
            for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
                if (!seen.insert(it->position(1)).second) continue;
                const auto from = static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, it->position(0) - 40));
                out.push_back({page, text.substr(from, static_cast<std::size_t>(it->length(0)) + 80),
                               number((*it)[1].str())});
            }
        }
    }
    return out;
}

// Each statement of a figure gives `want`, and the patterns find at least `at_least`.
void expect_statements(const std::string& what, const std::vector<std::string>& patterns, unsigned long long want,
                       std::size_t at_least) {
    const auto found = statements(patterns);
    EXPECT_GE(found.size(), at_least) << what << ": the pages' statements of it are no longer all found";
    for (const auto& s : found) EXPECT_EQ(s.figure, want) << what << ", " << s.page << ": ..." << s.text << "...";
}

template <class Duration>
unsigned long long in_ms(Duration d) {
    return static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace page_figures

using page_figures::expect_statements;

TEST(PageFigures, TheReaderFindsEveryStatementOnEveryPage) {
    const auto pages = page_figures::pages();
    for (const std::string page : {"README.md", "ARCHITECTURE.md", "docs/pypi.md", "docs/streaming.md",
                                   "docs/usage.md", "core/src/orva/decode/README.md"})
        EXPECT_NE(std::find(pages.begin(), pages.end(), page), pages.end()) << page;
    EXPECT_EQ(page_figures::number("two"), 2u);
    EXPECT_EQ(page_figures::number("4,096"), 4096u);
    EXPECT_EQ(page_figures::number("2^20"), 1u << 20);
}

// The Stops table's rhythms and the threads that look at a stop in slices. The blocking
// bridge's own signal slice is the binding's (tests/test_pages.py), kept apart here.
TEST(PageFigures, TheStopsAndThreadsGiveTheSlicesOfTheirConstants) {
    expect_statements("util::kStopSlice",
                      {R"(\b(\d+) ms slices?\b(?!,? (?:checking|that checks) for signals))",
                       R"(every (\d+) ms \(`util::kStopSlice`\))", R"(`util::kStopSlice` \((\d+) ms\))"},
                      page_figures::in_ms(corvexa::util::kStopSlice), 7);
    expect_statements("flatfiles::kReadSlice", {R"(slices of the same (\d+) ms)", R"(`(?:flatfiles::)?kReadSlice`, (\d+) ms)"},
                      page_figures::in_ms(corvexa::flatfiles::kReadSlice), 2);
    expect_statements("io_read_slice_ms", {R"(`io_read_slice_ms` \((\d+) ms)", R"(\b(\d+) ms read slices?)"},
                      corvexa::config::StreamingConfig{}.io_read_slice_ms, 3);
    expect_statements("client::kTeardownBound", {R"(waits at most (\d+) s\b)", R"(the (\d+) s bound)"},
                      page_figures::in_ms(corvexa::client::kTeardownBound) / 1000, 3);
    EXPECT_EQ(page_figures::in_ms(corvexa::client::kTeardownBound) % 1000, 0u) << "the pages give it in whole seconds";
}

// How often the decodes and the conversion look at their stop, in rows or cells.
TEST(PageFigures, TheStopsGiveTheRowsAndCellsBetweenTheLooksOfTheirConstants) {
    expect_statements("decode::kStopCheckRows", {R"(every ([\d,]+) rows)"}, corvexa::orva::decode::kStopCheckRows, 3);
    expect_statements("flatfiles::kStopCheckCells", {R"(every (?:`kStopCheckCells` )?\((2\^\d+|[\d,]+)\) cells)"},
                      corvexa::flatfiles::kStopCheckCells, 1);
    expect_statements("columnar::detail::kBuildBlockRows",
                      {R"(blocks? of (?:`kBuildBlockRows` )?\((\d+)\) rows)", R"(`kBuildBlockRows` \((\d+)\))"},
                      corvexa::columnar::detail::kBuildBlockRows, 1);
}

// A streamed pull holds the chunks the read-ahead lends, at most, as decoded chunks: every
// page that says how many chunks it holds, or how much memory it takes in chunks.
TEST(PageFigures, EveryPageGivesTheChunksAStreamedPullHolds) {
    expect_statements("orva::detail::kChunksAhead",
                      {R"(\b(?:about|near(?: the size of)?|at (?:the )?most|up to) (one|two|three|four|\d+) (?:decoded )?chunks?\b)",
                       R"(\b(one|two|three|four|\d+) (?:decoded )?chunks? (?:out )?at (?:the )?most)"},
                      corvexa::orva::detail::kChunksAhead, 8);
}

// The event ring's slots that only the session's own events take, and how many of those
// events wait beyond a full ring before the oldest gives way.
TEST(PageFigures, ThePagesGiveTheRingsReserveForTheSessionsOwnEvents) {
    expect_statements("kesta::reserved_slots", {R"(reserved slots, 1/(\d+) of the ring)"}, 64, 1);
    expect_statements("kesta::reserved_slots (its floor)", {R"(1/\d+ of the ring and at least (\d+))"},
                      corvexa::kesta::reserved_slots(0), 1);
    EXPECT_EQ(corvexa::kesta::reserved_slots(64 * 1000), 1000u) << "the pages give it as 1/64 of the ring";
    expect_statements("kesta::kReservedBacklog",
                      {R"(the oldest of (\d+) giving way)", R"(only once (\d+) of it wait beyond)"},
                      corvexa::kesta::kReservedBacklog, 2);
    expect_statements("kesta::kSessionEventBacklog", {R"(a guard of ([\d,]+) events)"},
                      corvexa::kesta::kSessionEventBacklog, 1);
}

// A live session's start waits for its login up to the streaming time-out.
TEST(PageFigures, ThePagesGiveTheLoginsTimeOut) {
    const auto timeout_ms = corvexa::config::StreamingConfig::production_defaults().timeout_ms;
    EXPECT_EQ(timeout_ms, corvexa::config::StreamingConfig{}.timeout_ms);
    EXPECT_EQ(timeout_ms % 1000, 0u) << "the pages give it in whole seconds";
    expect_statements("config::StreamingConfig::timeout_ms", {R"(`(?:Config\.)?streaming_timeout_ms`,? \(?(\d+) s\b)"},
                      timeout_ms / 1000, 1);
}

// A request waiting for room in a live session's queue is refused once the server has taken
// nothing for the stall bound, which the streaming time-out's default makes.
TEST(PageFigures, ThePagesGiveTheQueueStallBoundOfTheDefaultTimeOut) {
    const auto bound = corvexa::kesta::queue_stall_bound(corvexa::config::StreamingConfig{}.timeout_ms);
    EXPECT_EQ(bound.as_nanos_u64() % 1'000'000'000, 0u) << "the pages give it in whole seconds";
    expect_statements("kesta::queue_stall_bound",
                      {R"(by default, so after (\d+) s\))", R"(A refusal came (\d+) s after the last)"},
                      bound.as_nanos_u64() / 1'000'000'000, 2);
}

// How many decode threads a pull has, and how many threads the CPUs and an address-space
// cap give: what the functions that size them answer, not a constant of their own.
TEST(PageFigures, ThePagesGiveTheDecodeThreadsAndTheThreadCpusTheFunctionsGive) {
    using corvexa::orva::stream::decode_pool_size;
    std::size_t least = decode_pool_size(1, false), most = 0, same_up_to = 0, fewer_from = 0;
    for (std::size_t cpus = 1; cpus <= 64; ++cpus)
        for (const bool capped : {false, true}) {
            least = std::min(least, decode_pool_size(cpus, capped));
            most = std::max(most, decode_pool_size(cpus, capped));
        }
    for (std::size_t cpus = 1; decode_pool_size(cpus, false) == cpus; ++cpus) same_up_to = cpus;
    for (std::size_t cpus = 64; cpus > 1; --cpus)
        if (decode_pool_size(cpus, false) == cpus - 1) fewer_from = cpus;
    expect_statements("the decode threads' least", {R"(\((\d+) to \d+: one per CPU of)", R"(at least (\d+) and at most \d+; between chunks)"},
                      least, 2);
    expect_statements("the decode threads' most",
                      {R"(\(\d+ to (\d+): one per CPU of)", R"(at least \d+ and at most (\d+); between chunks)",
                       R"(one fewer from \w+ CPUs on, at most (\w+))"},
                      most, 3);
    expect_statements("the decode threads, one a CPU", {R"(per CPU (?:of `util::thread_cpus\(\)`(?: \([^)]*\))? )?up to (\w+), one fewer)"},
                      same_up_to, 3);
    expect_statements("the decode threads, one fewer", {R"(up to \w+, one fewer from (\w+)(?: CPUs)? on)"}, fewer_from, 3);
    expect_statements("util::kAddressSpacePerCpu", {R"(one CPU (?:per|for each) (\d+) GiB of the)"},
                      corvexa::util::kAddressSpacePerCpu >> 30, 2);
    EXPECT_EQ(corvexa::util::kAddressSpacePerCpu % (std::size_t{1} << 30), 0u) << "the pages give it in whole GiB";
    expect_statements("util::thread_cpus' least",
                      {R"(GiB of the cap, at least (\w+),)", R"(GiB of the limit, and never fewer than (\w+),)",
                       R"(a call that fits (?:under a limit )?on (\w+) CPUs)"},
                      corvexa::util::thread_cpus(64, std::size_t{1}), 4);
}

// The usage page's example of workers set by hand under a cap is what worker_count gives.
TEST(PageFigures, TheUsagePageGivesTheWorkersStartedUnderACap) {
    const std::string text = page_figures::page_words("docs/usage.md");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(\((\d+) workers under a (\d+) GiB limit start (\d+),)")))
        << "docs/usage.md no longer gives the example";
    const corvexa::config::RuntimeConfig set{std::stoull(m[1].str())};
    EXPECT_EQ(set.worker_count(std::optional<std::size_t>(std::stoull(m[2].str()) << 30)), std::stoull(m[3].str()));
}

// The login service's attempts and limits, and how long a login takes to give up on a
// service that answers nothing, on a host that never completes the connection and on one
// that refuses it: what the attempts and their limits add up to.
TEST(PageFigures, ThePagesGiveHowLongTheLoginServicesLoginTakesToGiveUp) {
    using corvexa::auth::auvrel::kMaxLoginAttempts;
    const corvexa::auth::auvrel::LoginLimits limits;
    const auto secs = [](corvexa::Duration d) {
        EXPECT_EQ(d.as_millis_u64() % 1000, 0u) << "the pages give it in whole seconds";
        return d.as_millis_u64() / 1000;
    };
    const auto pauses = (kMaxLoginAttempts - 1) * secs(limits.retry_delay);
    expect_statements("auvrel::kMaxLoginAttempts", {R"(tries the login service (\w+) times)"}, kMaxLoginAttempts, 1);
    expect_statements("auvrel::LoginLimits::total", {R"(each attempt takes up to (\d+) s,)"}, secs(limits.total), 1);
    expect_statements("auvrel::LoginLimits::connect", {R"(of which up to (\d+) s to connect)"}, secs(limits.connect), 1);
    expect_statements("auvrel::LoginLimits::retry_delay", {R"(the attempts are (\d+) s apart)"},
                      secs(limits.retry_delay), 1);
    expect_statements("a silent login service", {R"(answers nothing is given up after (\d+) s)"},
                      kMaxLoginAttempts * secs(limits.total) + pauses, 1);
    expect_statements("a host that never connects", {R"(never completes the connection, after (\d+) s)"},
                      kMaxLoginAttempts * secs(limits.connect) + pauses, 1);
    expect_statements("a host that refuses", {R"(after its (\d+) s of pauses)"}, pauses, 1);
}

// How long the reconnect budget lasts with the usage page's low cap on the wait: the waits
// of the default first wait doubling up to that cap, one before each of the budget's
// attempts, and half of that with the waits drawn between zero and each (the jitter).
TEST(PageFigures, TheUsagePageGivesHowLongTheBudgetLastsUnderALowWaitCap) {
    const std::string text = page_figures::page_words("docs/usage.md");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(capped at (\d+) s \(`reconnect_wait_max_ms = (\d+)`\))")))
        << "docs/usage.md no longer gives the example";
    const unsigned long long cap_ms = std::stoull(m[2].str());
    EXPECT_EQ(std::stoull(m[1].str()) * 1000, cap_ms);
    const corvexa::config::ReconnectConfig reconnect;
    const corvexa::config::ReconnectAttemptLimits limits;
    unsigned long long waits_ms = 0;
    for (std::uint32_t n = 1; n <= limits.max_attempts; ++n)
        waits_ms += corvexa::backoff::delay_for_attempt(corvexa::Duration::from_millis(reconnect.wait_ms),
                                                        corvexa::Duration::from_millis(cap_ms), false, n)
                        .as_millis_u64();
    expect_statements("reconnect max_attempts", {R"(\), the (\d+) attempts last about)"}, limits.max_attempts, 1);
    expect_statements("the waits without jitter", {R"(where their waits add up to (\d+) s without jitter)"},
                      (waits_ms + 500) / 1000, 1);
    expect_statements("the waits with jitter", {R"(attempts last about (\d+) s of outage)"},
                      (waits_ms / 2 + 500) / 1000, 1);
}
