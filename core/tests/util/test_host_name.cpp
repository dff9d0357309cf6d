#include <gtest/gtest.h>

#include <string>

#include "corvexa/util/host_name.hpp"

using namespace corvexa;

namespace test_host_name {

// `n` bytes of dot-separated 63-byte labels of 'a', the last one shorter.
std::string name_of_length(std::size_t n) {
    std::string s;
    while (s.size() < n) s += (s.size() % 64 == 63) ? '.' : 'a';
    return s;
}

}  // namespace test_host_name

TEST(HostName, DnsNamesFitForTheTlsServerName) {
    using test_host_name::name_of_length;
    const struct {
        std::string host;
        bool ok;
    } cases[] = {
        {"localhost", true},
        {"nj-a.example.com", true},
        {"under_score.example", true},
        {"MiXeD.Case9", true},
        {"example.com.", true},  // one trailing dot
        {"127.0.0.1", true},     // the callers try IP literals first
        {std::string(63, 'a') + ".com", true},
        {std::string(64, 'a') + ".com", false},
        {name_of_length(253), true},
        {name_of_length(253) + ".", true},  // the trailing dot is not counted
        {name_of_length(254), false},
        {"", false},
        {".", false},
        {"a..b", false},
        {".a", false},
        {"a.com..", false},
        {"-a.com", false},
        {"a-.com", false},
        {"a b.com", false},
        {"a:443", false},
        {"caf\xc3\xa9.com", false},
        {"[::1]", false},
    };
    for (const auto& c : cases) EXPECT_EQ(util::is_dns_name(c.host), c.ok) << '"' << c.host << '"';
}
