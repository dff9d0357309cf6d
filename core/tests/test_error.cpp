#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvexa/error.hpp"
#include "corvexa/flatfiles/unavailable_reason.hpp"
#include "corvexa/kesta/subscription.hpp"
#include "corvexa/orva/shard_band.hpp"

using namespace corvexa;

namespace {

std::vector<orva::ShardBand> date_bands(std::size_t n) {
    std::vector<orva::ShardBand> out;
    for (std::size_t i = 0; i < n; ++i) {
        // fmt rather than "d" + std::to_string(i): g++ 12 at -O3 reports a false -Wrestrict
        // on that operator+.
        out.push_back({orva::ShardBand::Kind::Date, std::nullopt, fmt::format("d{}", i), fmt::format("e{}", i)});
    }
    return out;
}

}  // namespace

TEST(ErrorDisplay, EveryVariantHasItsText) {
    using R = flatfiles::FlatFilesUnavailableReason;
    struct Case { Error e; std::string text; };
    const Case cases[] = {
        {Error::Transport{TransportErrorKind::H2StreamRefused, "m"}, "transport error (h2_stream_refused): m"},
        {Error::Transport{TransportErrorKind::InvalidPath, "m"}, "transport error (invalid_path): m"},
        {Error::Grpc{GrpcStatusKind::Unavailable, "busy", Duration::from_secs(2), 503}, "gRPC status Unavailable: busy"},
        {Error::decompress_message_too_large(5, 4),
         "decompression failed (decompressed payload size 5 exceeds max_message_size 4): "
         "decompressed payload size 5 exceeds max_message_size 4"},
        {Error::decompress_unknown_algorithm(-3), "decompression failed (unknown algorithm: -3): unknown algorithm: -3"},
        {Error::Decompress{DecompressErrorKind{DecompressErrorKind::Zstd{"bad frame"}}, "bad frame"},
         "decompression failed (zstd: bad frame): bad frame"},
        {Error::decode_codec("bad"), "decode failed (codec: bad): bad"},
        {Error::decode_truncated_row(3, 4, 2),
         "decode failed (truncated row at index 3: expected 4, got 2): truncated row at index 3: expected 4, got 2"},
        {Error::decode_column_type_mismatch(1, "bid", "Price", "Te\"xt"),
         "decode failed (type mismatch at row 1 column \"bid\": expected \"Price\", got \"Te\\\"xt\"): "
         "type mismatch at row 1 column \"bid\": expected \"Price\", got \"Te\\\"xt\""},
        {Error::auth(AuthErrorKind::NetworkError, "down"), "Authentication error (NetworkError): down"},
        {Error::stream(StreamErrorKind::ReentrantDrain, "x"), "stream error (ReentrantDrain): x"},
        {Error::config_invalid("endpoint.params", "bad"), "configuration error (endpoint.params: bad): endpoint.params: bad"},
        {Error::config_internal("bad"), "configuration error (internal: bad): bad"},
        {Error::config_missing("auth.email"),
         "configuration error (missing required field: auth.email): missing required field: auth.email"},
        {Error::config_out_of_range("streaming.timeout_ms", -1, 0, 10),
         "configuration error (streaming.timeout_ms: value -1 outside range [0, 10]): "
         "streaming.timeout_ms: value -1 outside range [0, 10]"},
        {Error::Http{HttpError{"connect failed"}}, "HTTP error: connect failed"},
        {Error::io(IoError::other("gone")), "IO error: gone"},
        {Error::Tls{TlsError{"bad cert"}}, "TLS error: bad cert"},
        {Error::timeout(250), "Request deadline exceeded after 250 ms"},
        {Error::FlatFilesUnavailable{R{R::AuthRejected{6}}}, "FLATFILES unavailable: market-data auth rejected (RemoveReason ord=6)"},
        {Error::FlatFilesUnavailable{R{R::RequestRejected{"no"}}}, "FLATFILES unavailable: FLAT_FILE request rejected: no"},
        {Error::FlatFilesUnavailable{R{R::Truncated{12}}}, "FLATFILES unavailable: stream truncated after 12 bytes"},
        {Error::PartialReconnect{std::vector<kesta::FailedSubscription>(3)},
         "partial reconnect: 3 subscription(s) failed to restore"},
        {Error::HandlerReentrancy{},
         "request issued inside a streaming delivery handler while the client's request pool is fully committed by "
         "the active pull; waiting would deadlock the stream. Spawn the request onto its own task, use a second "
         "client, or set shard_concurrency below the pool size"},
        {Error::out_of_memory(1'234'567'890, 2'000'000, "QuoteTick"), "could not allocate 1.2 GB for 2,000,000 QuoteTick rows"},
        {Error::out_of_memory(999, 7, "EodTick", "as Arrow columns"), "could not allocate 999 B for 7 EodTick rows as Arrow columns"},
        {Error::out_of_memory(999'960, 100, "OhlcTick"), "could not allocate 1.0 MB for 100 OhlcTick rows"},
        {Error::Internal{"task failed: boom"}, "task failed: boom"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.e.display(), c.text);
}

TEST(ErrorDisplay, PartialShardFetchListsAtMostSixteenBands) {
    const std::string prefix = "partial shard fetch: ";
    EXPECT_EQ(Error(Error::PartialShardFetch{}).display(), "partial shard fetch: 0 band window(s) failed; re-pull: ");

    std::string sixteen;
    for (int i = 0; i < 16; ++i) sixteen += (i ? ", d" : "d") + std::to_string(i) + "..e" + std::to_string(i);
    EXPECT_EQ(Error(Error::PartialShardFetch{date_bands(16)}).display(),
              prefix + "16 band window(s) failed; re-pull: " + sixteen);
    EXPECT_EQ(Error(Error::PartialShardFetch{date_bands(17)}).display(),
              prefix + "17 band window(s) failed; re-pull: " + sixteen + ", and 1 more");

    std::vector<orva::ShardBand> mixed{{orva::ShardBand::Kind::Date, std::nullopt, "A", "B"},
                                       {orva::ShardBand::Kind::Time, "C", "09:30", "10:00"}};
    EXPECT_EQ(Error(Error::PartialShardFetch{mixed}).display(),
              prefix + "2 band window(s) failed; re-pull: A..B, 09:30..10:00 (C)");
}

TEST(ErrorDisplay, HintStatusAndSourceStayOutOfTheText) {
    const Error plain = Error::Grpc{GrpcStatusKind::ResourceExhausted, "slow down", std::nullopt, std::nullopt};
    const Error hinted = Error::Grpc{GrpcStatusKind::ResourceExhausted, "slow down", Duration::from_millis(1500), 429};
    EXPECT_EQ(plain.display(), hinted.display());
    EXPECT_EQ(hinted.retry_after(), Duration::from_millis(1500));
    EXPECT_EQ(Error::timeout(1).retry_after(), std::nullopt);
}

TEST(ErrorDebug, NamesTheVariantAndItsFields) {
    struct Case { Error e; std::string text; };
    const Case cases[] = {
        // The transport kind prints its variant name here, unlike the display.
        {Error::Transport{TransportErrorKind::H2StreamRefused, "h2 stream refused: x"},
         "Transport { kind: H2StreamRefused, message: \"h2 stream refused: x\" }"},
        {Error::Grpc{GrpcStatusKind::Unavailable, "m", Duration::from_millis(250), std::nullopt},
         "Grpc { kind: Unavailable, message: \"m\", retry_after: Some(250ms), http_status_code: None }"},
        {Error::config_invalid("a", "b"),
         "Config { kind: InvalidValue { field: \"a\", message: \"b\" }, message: \"a: b\", source: None }"},
        {Error::decode_truncated_row(1, 2, 3),
         "Decode { kind: TruncatedRow { row_idx: 1, expected_columns: 2, actual_columns: 3 }, "
         "message: \"truncated row at index 1: expected 2, got 3\", source: None }"},
        {Error::io(IoError{IoErrorKind::TimedOut, 110, "timed out"}),
         "Io { kind: TimedOut, os_code: 110, text: \"timed out\" }"},
        {Error::timeout(250), "Timeout { duration_ms: 250 }"},
        {Error::PartialShardFetch{{{orva::ShardBand::Kind::Time, "C", "a", "b"}}},
         "PartialShardFetch { failed: [Time { start_time: \"a\", end_time: \"b\", right: Some(\"C\") }] }"},
        {Error::HandlerReentrancy{}, "HandlerReentrancy"},
        {Error::OutOfMemory{"could not"}, "OutOfMemory(\"could not\")"},
        {Error::Internal{"boom"}, "Internal(\"boom\")"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.e.debug(), c.text);

    const Error reconnect = Error::PartialReconnect{
        {{kesta::SubscriptionKind::Trade, {"SPY", kvbe::SecType::Option, 20240119, 470.5, U'C'}}}};
    EXPECT_EQ(reconnect.debug(),
              "PartialReconnect { failed: [(Trade, Contract { symbol: \"SPY\", sec_type: Option, "
              "expiration: Some(20240119), strike: Some(470.5), right: Some('C') })] }");
}
