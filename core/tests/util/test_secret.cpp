#include <gtest/gtest.h>

#include <fstream>

#include <unistd.h>

#include "corvexa/util/secret.hpp"

using namespace corvexa;

TEST(SecretString, TakingAStringWipesTheCallersBuffer) {
    std::string heap(100, 'k');  // beyond any inline buffer
    const char* storage = heap.data();
    const std::size_t cap = heap.capacity();
    const auto secret = util::SecretString::take(std::move(heap));
    EXPECT_EQ(secret.view(), std::string(100, 'k'));
    // The moved-from string still owns its storage: wiped and empty.
    EXPECT_TRUE(heap.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is under test
    ASSERT_EQ(heap.data(), storage);
    for (std::size_t i = 0; i < cap; ++i) ASSERT_EQ(storage[i], '\0') << i;

    std::string inline_text = "pw";
    const auto small = util::SecretString::take(std::move(inline_text));
    EXPECT_EQ(small.view(), "pw");
    EXPECT_EQ(inline_text.data()[0], '\0');  // NOLINT(bugprone-use-after-move): as above
    EXPECT_EQ(inline_text.data()[1], '\0');
}

TEST(SecretString, ResizeWipesTheCutBytesAndCopiesAreIndependent) {
    util::SecretString s("abcdef");
    util::SecretString copy = s;
    s.resize(2);
    EXPECT_EQ(s.view(), "ab");
    EXPECT_EQ(s.data()[2], '\0');  // still within the buffer's capacity
    EXPECT_EQ(copy.view(), "abcdef");
    s.clear();
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(copy.size(), 6u);
}

TEST(ReadSecretFile, ReadsWholeFilesOfAnySize) {
    const std::string path = ::testing::TempDir() + "corvexa_secret_" + std::to_string(::getpid());
    std::string big;
    for (int i = 0; i < 30000; ++i) big += "line " + std::to_string(i) + "\n";
    std::ofstream(path, std::ios::binary) << big;
    auto r = util::read_secret_file(path, "credentials file");
    std::remove(path.c_str());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->view(), big);

    // Files that report no size are read in chunks until the end.
    auto proc = util::read_secret_file("/proc/self/status", "credentials file");
    ASSERT_TRUE(proc.has_value());
    EXPECT_NE(proc->view().find("Name:"), std::string_view::npos);
}

TEST(ReadSecretFile, ErrorsNameTheFileKind) {
    const std::string path = ::testing::TempDir() + "corvexa_missing_secret";
    auto r = util::read_secret_file(path, "credentials file");
    ASSERT_FALSE(r.has_value());
    const auto* c = r.error().get_if<Error::Config>();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->message, "credentials file unreadable");
    EXPECT_EQ(std::get<ConfigErrorKind::Io>(c->kind.v).text,
              "failed to read credentials file " + path + ": No such file or directory (os error 2)");
    ASSERT_NE(c->source, nullptr);
    EXPECT_EQ(c->source->display(), "No such file or directory (os error 2)");
}
