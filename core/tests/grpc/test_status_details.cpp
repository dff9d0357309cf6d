// The retry hint and HTTP status read from a failed call's status.
#include <gtest/gtest.h>

#include "corvexa/grpc/failure.hpp"
#include "corvexa/grpc/status.hpp"
#include "corvexa/orva/proto/wire.hpp"

using namespace corvexa;
using grpc::LayerStatus;
using grpc::Status;

namespace {

std::string varint(std::uint64_t v) {
    orva::wire::Buffer b;
    orva::wire::put_varint(b, v);
    return {b.begin(), b.end()};
}
std::string field_bytes(int f, const std::string& b) { return varint(static_cast<std::uint64_t>(f) << 3 | 2) + varint(b.size()) + b; }
std::string field_varint(int f, std::int64_t v) { return varint(static_cast<std::uint64_t>(f) << 3) + varint(static_cast<std::uint64_t>(v)); }
std::string duration(std::int64_t s, std::int32_t n) {
    return (s ? field_varint(1, s) : "") + (n ? field_varint(2, n) : "");
}
std::string retry_info(std::int64_t s, std::int32_t n) { return field_bytes(1, duration(s, n)); }
std::string any(const std::string& type_url, const std::string& value) {
    return field_bytes(1, type_url) + field_bytes(2, value);
}
const std::string kUrl = "type.googleapis.com/google.rpc.RetryInfo";
std::string status_with(std::vector<std::string> details) {
    std::string out = field_varint(1, 8) + field_bytes(2, "slow");
    for (const auto& d : details) out += field_bytes(3, d);
    return out;
}

}  // namespace

TEST(StatusDetails, RetryHint) {
    const std::optional<Duration> none;
    struct Case {
        const char* what;
        std::string details;
        std::optional<Duration> hint;
    };
    const Case cases[] = {
        {"usual type URL", status_with({any(kUrl, retry_info(2, 500'000'000))}), Duration{2, 500'000'000}},
        {"bare message name", status_with({any("google.rpc.RetryInfo", retry_info(2, 500'000'000))}), Duration{2, 500'000'000}},
        {"trailing space", status_with({any(kUrl + " ", retry_info(2, 0))}), none},
        {"other case", status_with({any("type.googleapis.com/google.rpc.retryinfo", retry_info(2, 0))}), none},
        {"other detail first", status_with({any("x/google.rpc.ErrorInfo", "junk"), any(kUrl, retry_info(1, 0))}),
         Duration{1, 0}},
        {"first without delay", status_with({any(kUrl, ""), any(kUrl, retry_info(3, 0))}), none},
        {"first truncated", status_with({any(kUrl, retry_info(2, 0).substr(0, 2)), any(kUrl, retry_info(3, 0))}), none},
        {"zero delay", status_with({any(kUrl, field_bytes(1, ""))}), Duration{0, 0}},
        {"negative seconds", status_with({any(kUrl, retry_info(-1, 0))}), none},
        {"negative nanos", status_with({any(kUrl, retry_info(0, -1))}), none},
        {"nanos overflow", status_with({any(kUrl, retry_info(0, 1'000'000'000))}), none},
        {"largest nanos", status_with({any(kUrl, retry_info(5, 999'999'999))}), Duration{5, 999'999'999}},
        {"merged delay", status_with({any(kUrl, field_bytes(1, field_varint(1, 4)) + field_bytes(1, field_varint(2, 7)))}),
         Duration{4, 7}},
        {"not a status", std::string("\xff", 1), none},
        {"code and message only", status_with({}), none},
        {"short type URL", status_with({any("RetryInfo", retry_info(1, 0))}), none},
        {"empty", "", none},
    };
    for (const Case& c : cases) EXPECT_EQ(grpc::decode_retry_hint(c.details), c.hint) << c.what;
}

TEST(StatusDetails, HttpStatusCode) {
    struct Case {
        std::string value;
        std::optional<std::uint16_t> code;
    };
    for (const Case& c : {Case{" 503 ", 503}, Case{"+429", 429}, Case{"0", 0}, Case{"00200", 200}, Case{"65535", 65535},
                          Case{"65536", {}}, Case{"-1", {}}, Case{"+", {}}, Case{"", {}}, Case{"5xx", {}},
                          Case{"\t200\t", 200}, Case{"2\x01", {}}})
        EXPECT_EQ(grpc::parse_http_status_code(c.value), c.code) << '"' << c.value << '"';
}

TEST(StatusDetails, FromGrpcStatusFillsEveryField) {
    LayerStatus s{14, "unavailable", std::string("\xff", 1), {{"http_status_code", "503"}, {"http_status_code", "429"}}, {}};
    const Status st = Status::from_grpc_status(s);
    EXPECT_EQ(st.code, 14u);
    EXPECT_EQ(st.message, "unavailable");
    EXPECT_FALSE(st.retry_after);       // undecodable details
    EXPECT_EQ(st.http_status_code, 503);  // the first entry
    const Status hinted = Status::from_grpc_status(LayerStatus{8, "", status_with({any(kUrl, retry_info(1, 0))}), {}, {}});
    EXPECT_EQ(hinted.retry_after, Duration::from_secs(1));
    EXPECT_FALSE(hinted.http_status_code);
    EXPECT_EQ(hinted.display(), "grpc-status=8");
}
