// The figures the pages give for the core's rhythms and bounds are those of the constants
// that make them: each figure is read from its page (the page's words, whitespace folded)
// and compared with the constant, so a constant changed without its page, or a page edited
// without its constant, fails here. (The binding's figures: tests/test_pages.py.)
#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "corvexa/columnar/tick_batch.hpp"
#include "corvexa/config/runtime.hpp"
#include "corvexa/config/streaming.hpp"
#include "corvexa/flatfiles/session.hpp"
#include "corvexa/orva/client/read_ahead.hpp"
#include "corvexa/util/stop.hpp"

namespace page_figures {

// The page's words, separated by single spaces, so that a figure may be matched across
// the page's line breaks.
std::string page_words(const std::string& page) {
    std::ifstream in(std::string(CORVEXA_SOURCE_DIR) + "/" + page);
    std::string text, word;
    while (in >> word) text += word + ' ';
    return text;
}

// Every first group of `pattern` on `page`, read as a number ("two" as 2).
std::vector<unsigned long long> figures(const std::string& page, const std::string& pattern) {
    static const std::map<std::string, unsigned long long> kWords{{"one", 1}, {"two", 2}, {"three", 3}, {"four", 4}};
    const std::string text = page_words(page);
    std::vector<unsigned long long> out;
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
        const std::string figure = (*it)[1].str();
        const auto word = kWords.find(figure);
        out.push_back(word != kWords.end() ? word->second : std::stoull(figure));
    }
    return out;
}

// Each figure `pattern` finds on `page` is `want`, and there is at least one.
void expect_figures(const std::string& page, const std::string& pattern, unsigned long long want) {
    const auto found = figures(page, pattern);
    EXPECT_FALSE(found.empty()) << page << " no longer says /" << pattern << "/";
    for (const auto f : found) EXPECT_EQ(f, want) << page << ": /" << pattern << "/";
}

}  // namespace page_figures

using page_figures::expect_figures;

// The Stops table's rhythms and the threads that look at a stop in slices.
TEST(PageFigures, TheStopsAndThreadsGiveTheSlicesOfTheirConstants) {
    const std::string arch = "ARCHITECTURE.md";
    expect_figures(arch, R"(read slice \(`kReadSlice`, (\d+) ms\))",
                   static_cast<unsigned long long>(corvexa::flatfiles::kReadSlice.count()));
    expect_figures(arch, R"(`kBuildBlockRows` \((\d+)\) rows)", corvexa::columnar::detail::kBuildBlockRows);
    expect_figures(arch, R"(`io_read_slice_ms` \((\d+) ms)", corvexa::config::StreamingConfig{}.io_read_slice_ms);
    const auto stop_slice = static_cast<unsigned long long>(corvexa::util::kStopSlice.count());
    expect_figures(arch, R"(every `util::kStopSlice` \((\d+) ms\))", stop_slice);
    expect_figures(arch, R"(\| `kesta-ping` \|[^|]*\|[^|]*\| its interval, in (\d+) ms slices)", stop_slice);
}

// A streamed pull holds the chunks the read-ahead lends, at most, as decoded chunks.
TEST(PageFigures, TheUserPagesGiveTheChunksAStreamedPullHolds) {
    for (const std::string page : {"docs/streaming.md", "docs/pypi.md"})
        expect_figures(page, R"(A streamed pull holds about (\w+) decoded chunks?)", corvexa::orva::detail::kChunksAhead);
    expect_figures("docs/streaming.md", R"(gets through in the memory of about (\w+) chunks?)",
                   corvexa::orva::detail::kChunksAhead);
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
