#include <gtest/gtest.h>

#include <limits>

#include "corvexa/kesta/decode.hpp"
#include "corvexa/kesta/protocol/wire.hpp"
#include "corvexa/kvbe/fit.hpp"
#include "corvexa/kvbe/price.hpp"
#include "corvexa/observability/log.hpp"
#include "corvexa/observability/metrics.hpp"

using namespace corvexa;
using namespace corvexa::kesta;
using Bytes = std::vector<std::uint8_t>;
using Row = std::vector<std::int32_t>;

namespace {

// FIT row encoder, written from the code's definition: each field is its decimal digits
// (0xE first for a negative value), fields end with 0xB, the last one with 0xD; nibbles
// are packed high first and a spare low nibble is padding.
Bytes fit_row(const Row& fields) {
    std::vector<std::uint8_t> nibbles;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::int64_t v = fields[i];
        if (v < 0) nibbles.push_back(0xE);
        for (char c : std::to_string(v < 0 ? -v : v)) nibbles.push_back(static_cast<std::uint8_t>(c - '0'));
        nibbles.push_back(i + 1 == fields.size() ? 0xD : 0xB);
    }
    if (nibbles.size() % 2 != 0) nibbles.push_back(0xF);
    Bytes out;
    for (std::size_t i = 0; i < nibbles.size(); i += 2) out.push_back(static_cast<std::uint8_t>(nibbles[i] << 4 | nibbles[i + 1]));
    return out;
}

// The delta row the server sends for `now` after `prev`: the id, then the changes of the
// first `count` fields, in wrapping arithmetic.
Row delta_of(std::int32_t id, const Row& prev, const Row& now, std::size_t count) {
    Row out{id};
    for (std::size_t i = 0; i < count; ++i)
        out.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(now[i]) - static_cast<std::uint32_t>(prev[i])));
    return out;
}

Row with_id(std::int32_t id, const Row& fields) {
    Row out{id};
    out.insert(out.end(), fields.begin(), fields.end());
    return out;
}

Bytes contract_payload(std::int32_t id, const protocol::Contract& c) {
    Bytes out{static_cast<std::uint8_t>(static_cast<std::uint32_t>(id) >> 24), static_cast<std::uint8_t>(id >> 16),
              static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
    const auto rec = c.encode_unchecked();
    out.insert(out.end(), rec.begin(), rec.end());
    return out;
}

std::uint64_t metric(std::string_view name, std::string_view kind) {
    return metrics::counter_value(name, {{"kind", std::string(kind)}});
}

struct Decoder {
    std::atomic<bool> authenticated{true};
    ContractMap contracts;
    DeltaState state;

    std::optional<KestaEventInternal> frame(kvbe::StreamMsgType code, const Bytes& payload) {
        return decode_frame(static_cast<std::uint8_t>(code), payload, authenticated, contracts, state);
    }
    std::optional<KestaEventInternal> tick(kvbe::StreamMsgType code, const Row& fields) {
        return frame(code, fit_row(fields));
    }
    void assign(std::int32_t id, const protocol::Contract& c) {
        ASSERT_TRUE(frame(kvbe::StreamMsgType::Contract, contract_payload(id, c)));
    }
};

// A copy of the data event (the decoded value is a temporary in most calls).
template <class T>
T data_of(const std::optional<KestaEventInternal>& e) {
    if (!e || !std::holds_alternative<StreamData>(e->v)) {
        ADD_FAILURE() << "not a data event";
        return T{std::make_shared<const protocol::Contract>(protocol::Contract::stock("?"))};
    }
    const auto* d = std::get_if<T>(&std::get<StreamData>(e->v).v);
    if (d == nullptr) {
        ADD_FAILURE() << "other data kind";
        return T{std::make_shared<const protocol::Contract>(protocol::Contract::stock("?"))};
    }
    return *d;
}

// A copy of the control event of kind T, if that is what the frame gave.
template <class T>
std::optional<T> control_of(const std::optional<KestaEventInternal>& e) {
    if (!e || !std::holds_alternative<StreamControl>(e->v)) return std::nullopt;
    const auto* c = std::get_if<T>(&std::get<StreamControl>(e->v).v);
    return c ? std::optional<T>(*c) : std::nullopt;
}

bool decode_failed(const std::optional<KestaEventInternal>& e) {
    return e && std::holds_alternative<KestaEventInternal::DecodeFailed>(e->v);
}

// Every field of a quote event against the absolute row it was encoded from.
void expect_quote(const data::Quote& q, const Row& r) {
    const double scale = kvbe::Price{1, static_cast<std::uint8_t>(r[9])}.to_f64();
    EXPECT_EQ(q.ms_of_day, r[0]);
    EXPECT_EQ(q.bid_size, r[1]);
    EXPECT_EQ(q.bid_exchange, r[2]);
    EXPECT_DOUBLE_EQ(q.bid, r[3] * scale);
    EXPECT_EQ(q.bid_condition, r[4]);
    EXPECT_EQ(q.ask_size, r[5]);
    EXPECT_EQ(q.ask_exchange, r[6]);
    EXPECT_DOUBLE_EQ(q.ask, r[7] * scale);
    EXPECT_EQ(q.ask_condition, r[8]);
    EXPECT_EQ(q.date, r[10]);
}

using M = kvbe::StreamMsgType;

}  // namespace

TEST(FitEncoder, RoundTripsThroughTheReader) {
    const Row row{42, 0, -1, 2147483647, -2147483647 - 1, 7};
    const Bytes bytes = fit_row(row);
    std::array<std::int32_t, 12> out{};
    kvbe::codec::FitReader reader{bytes};
    ASSERT_EQ(reader.read_changes(out), row.size());
    EXPECT_TRUE(reader.row_ok);
    EXPECT_EQ(Row(out.begin(), out.begin() + 6), row);
}

TEST(Decode, QuoteRowsAreDeltasAgainstTheLastRow) {
    Decoder d;
    d.assign(7, protocol::Contract::stock("SPY"));
    const auto before = metric("corvexa.kesta.events", "quote");

    // ms_of_day, bid_size, bid_exchange, bid, bid_condition, ask_size, ask_exchange, ask, ask_condition, price type, date
    const Row first{34200000, 10, 1, 45050, 0, 12, 2, 45060, 0, 8, 20250117};
    const auto q1 = data_of<data::Quote>(d.tick(M::Quote, with_id(7, first)));
    expect_quote(q1, first);
    EXPECT_EQ(q1.contract->display(), "SPY STOCK");
    EXPECT_EQ(q1.contract.get(), d.contracts.find(7)->get());
    EXPECT_EQ(q1.bid, 450.50);
    EXPECT_GT(q1.received_at_ns, 1'600'000'000'000'000'000u);

    // The second row carries only 4 changes; the other 7 fields repeat.
    const Row second{34200250, 3, 1, 45049, 0, 12, 2, 45060, 0, 8, 20250117};
    expect_quote(data_of<data::Quote>(d.tick(M::Quote, delta_of(7, first, second, 4))), second);
    // Negative changes.
    const Row third{34200100, 1, 0, 45000, 0, 12, 2, 45060, 0, 8, 20250117};
    expect_quote(data_of<data::Quote>(d.tick(M::Quote, delta_of(7, second, third, 11))), third);
    EXPECT_EQ(metric("corvexa.kesta.events", "quote") - before, 3u);
}

TEST(Decode, EveryTickKindMatchesIndependentlyEncodedRows) {
    Decoder d;
    d.assign(1, protocol::Contract::stock("AAPL"));
    // Trade: ms, sequence, size, condition, price, exchange, price type, date.
    const Row trade{36000000, 991, 100, 12, 187250, 4, 7, 20250117};
    const auto t = data_of<data::Trade>(d.tick(M::Trade, with_id(1, trade)));
    EXPECT_EQ(t.sequence, 991);
    EXPECT_EQ(t.size, 100);
    EXPECT_EQ(t.condition, 12);
    EXPECT_EQ(t.exchange, 4);
    EXPECT_EQ(t.price, 187250 / 1000.0);
    EXPECT_EQ(t.date, 20250117);

    const Row oi{0, 123456, 20250117};
    const auto o = data_of<data::OpenInterest>(d.tick(M::OpenInterest, with_id(1, oi)));
    EXPECT_EQ(o.open_interest, 123456);

    // OHLCVC: ms, open, high, low, close, volume, count, price type, date; 32-bit volume
    // and count read as unsigned.
    const Row bar{57600000, 100, 120, 90, 110, -1, 5, 10, 20250117};
    const auto b = data_of<data::Ohlcvc>(d.tick(M::Ohlcvc, with_id(1, bar)));
    EXPECT_EQ(b.open, 100.0);
    EXPECT_EQ(b.high, 120.0);
    EXPECT_EQ(b.low, 90.0);
    EXPECT_EQ(b.close, 110.0);
    EXPECT_EQ(b.volume, 4294967295);
    EXPECT_EQ(b.count, 5);

    // Wrapping arithmetic: a change that crosses 2^31 wraps instead of failing.
    const Row wrapped{57600001, 100, 120, 90, 110, 2147483647, 5, 10, 20250117};
    const auto w = data_of<data::Ohlcvc>(d.tick(M::Ohlcvc, delta_of(1, bar, wrapped, 6)));
    EXPECT_EQ(w.volume, 2147483647);

    // Price type 0: every price 0.0.
    const Row zero{1, 5, 1, 777, 0, 5, 1, 778, 0, 0, 20250117};
    const auto z = data_of<data::Quote>(d.tick(M::Quote, with_id(1, zero)));
    EXPECT_EQ(z.bid, 0.0);
    EXPECT_EQ(z.ask, 0.0);
}

TEST(Decode, BadRowsAreDecodeFailuresAndKeepTheBaseline) {
    Decoder d;
    d.assign(3, protocol::Contract::stock("X"));
    const auto failures = [] { return metric("corvexa.kesta.decode_failures", "trade"); };
    const auto start = failures();
    log::Capture capture;

    // First row short of fields: warning, failure, no baseline.
    EXPECT_TRUE(decode_failed(d.tick(M::Trade, {3, 1, 2, 3})));
    EXPECT_EQ(d.state.baseline_count(), 0u);
    const auto events = capture.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().message, "unexpected field count; marking unparseable");
    EXPECT_EQ(events.back().target, "corvexa::kesta::delta");
    EXPECT_EQ(events.back().field_text("got"), "3");
    EXPECT_EQ(events.back().field_text("expected"), "8");

    const Row full{1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_FALSE(decode_failed(d.tick(M::Trade, with_id(3, full))));
    // Too many fields fails even with a baseline.
    EXPECT_TRUE(decode_failed(d.tick(M::Trade, {3, 1, 2, 3, 4, 5, 6, 7, 8, 9})));
    // Empty, incomplete (no end-of-row) and overflowing rows.
    EXPECT_TRUE(decode_failed(d.frame(M::Trade, {})));
    EXPECT_TRUE(decode_failed(d.frame(M::Trade, {0x3B, 0x12})));
    EXPECT_TRUE(decode_failed(d.frame(M::Trade, {0x31, 0x23, 0x45, 0x67, 0x89, 0x01, 0xD0})));
    EXPECT_EQ(failures() - start, 5u);

    // The baseline survived: a one-field change applies to the full row.
    const auto t = data_of<data::Trade>(d.tick(M::Trade, {3, 10}));
    EXPECT_EQ(t.ms_of_day, 11);
    EXPECT_EQ(t.sequence, 2);

    // A marker row publishes nothing and counts nothing.
    EXPECT_FALSE(d.frame(M::Trade, {0xCE, 0x00, 0xD0}).has_value());
    EXPECT_FALSE(d.frame(M::MarketValue, {0xCE, 0xD0}).has_value());
    EXPECT_TRUE(d.state.marker_seen());
    EXPECT_EQ(failures() - start, 5u);
}

TEST(Decode, EachContractAndKindKeepsItsOwnBaselineAsTheirNumberGrows) {
    Decoder d;
    std::vector<std::int32_t> ids{0, -1, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()};
    for (std::int32_t i = 1; i <= 3000; ++i) ids.push_back(i * 7919);
    const auto oi_row = [](std::int32_t id, std::int32_t step) { return Row{1000 + step, id % 1000 + step, 20250117}; };
    const auto trade_row = [](std::int32_t id, std::int32_t step) { return Row{2000 + step, id % 500, 3, 4, 5 + step, 6, 8, 20250117}; };
    for (const std::int32_t id : ids) {
        ASSERT_FALSE(decode_failed(d.tick(M::OpenInterest, with_id(id, oi_row(id, 0)))));
        ASSERT_FALSE(decode_failed(d.tick(M::Trade, with_id(id, trade_row(id, 0)))));
    }
    EXPECT_EQ(d.state.baseline_count(), 2 * ids.size());
    // A change of the first field for every one, in reverse order: each applies to its own row.
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
        const auto oi = data_of<data::OpenInterest>(d.tick(M::OpenInterest, Row{*it, 1, 1}));
        EXPECT_EQ(oi.ms_of_day, 1001);
        EXPECT_EQ(oi.open_interest, *it % 1000 + 1) << *it;
        const auto t = data_of<data::Trade>(d.tick(M::Trade, Row{*it, 1}));
        EXPECT_EQ(t.ms_of_day, 2001);
        EXPECT_EQ(t.sequence, *it % 500) << *it;
        EXPECT_EQ(t.price, 0.05);
    }
    EXPECT_EQ(d.state.baseline_count(), 2 * ids.size());
}

TEST(Decode, PrefetchingAnyFrameOnlyReads) {
    Decoder d;
    const Row full{1, 2, 3, 4, 5, 6, 7, 8};
    const std::vector<Bytes> payloads{{}, {0xE1}, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE}, Bytes(255, 0x99), fit_row(with_id(5, full))};
    for (bool filled : {false, true}) {
        if (filled) {
            d.assign(5, protocol::Contract::stock("X"));
            ASSERT_FALSE(decode_failed(d.tick(M::Trade, with_id(5, full))));
        }
        for (int code = 0; code < 256; ++code)
            for (const Bytes& p : payloads) prefetch_frame(static_cast<std::uint8_t>(code), p, d.contracts, d.state);
    }
    EXPECT_EQ(d.contracts.size(), 1u);
    EXPECT_EQ(d.state.baseline_count(), 1u);
    const auto t = data_of<data::Trade>(d.tick(M::Trade, Row{5, 1}));
    EXPECT_EQ(t.ms_of_day, 2);
    EXPECT_EQ(t.contract->root(), "X");
}

TEST(Decode, ClearingFramesForgetBaselinesAndContracts) {
    const Row full{1, 2, 3, 4, 5, 6, 7, 8};
    for (M clearing : {M::Start, M::Restart, M::Stop, M::Reconnected}) {
        Decoder d;
        d.assign(5, protocol::Contract::stock("X"));
        ASSERT_FALSE(decode_failed(d.tick(M::Trade, with_id(5, full))));
        ASSERT_TRUE(d.frame(clearing, {}));
        EXPECT_TRUE(d.contracts.empty());
        EXPECT_TRUE(decode_failed(d.tick(M::Trade, {5, 1}))) << static_cast<int>(clearing);
        const auto e = d.tick(M::Trade, with_id(5, full));
        const auto t = data_of<data::Trade>(e);
        // Until the next assignment the tick carries a placeholder contract.
        EXPECT_EQ(t.contract->root(), "__pending:5");
        EXPECT_EQ(t.contract->sec_type, kvbe::SecType::Unknown);
        EXPECT_FALSE(t.contract->expiration || t.contract->is_call || t.contract->strike_thousandths);
        EXPECT_EQ(d.state.last_market_close.has_value(), clearing == M::Stop);
    }
}

TEST(Decode, MissingContractsAreReportedExceptJustAfterMarketClose) {
    Decoder d;
    const Row full{1, 2, 3};
    auto misses = [](const log::Capture& c) {
        std::size_t n = 0;
        for (const auto& e : c.events()) n += e.message.starts_with("no contract for ID") ? 1 : 0;
        return n;
    };
    {
        // 1024 consecutive misses hold exactly one reported occurrence.
        log::Capture capture;
        for (int i = 0; i < 1024; ++i) d.tick(M::OpenInterest, with_id(100 + i, full));
        EXPECT_EQ(misses(capture), 1u);
    }
    ASSERT_TRUE(d.frame(M::Stop, {0}));
    {
        log::Capture capture;
        for (int i = 0; i < 1024; ++i) d.tick(M::OpenInterest, with_id(100 + i, full));
        EXPECT_EQ(misses(capture), 0u);
    }
    d.state.last_market_close = std::chrono::steady_clock::now() - std::chrono::seconds(6);
    {
        log::Capture capture;
        for (int i = 0; i < 1024; ++i) d.tick(M::OpenInterest, with_id(100 + i, full));
        EXPECT_EQ(misses(capture), 1u);
    }
}

TEST(Decode, InvalidPriceTypesAreCountedAndRateLimited) {
    Decoder d;
    d.assign(9, protocol::Contract::stock("X"));
    const auto failures = metric("corvexa.kesta.decode_failures", "quote");
    const auto invalid = metric("corvexa.kesta.invalid_price_type", "quote");
    log::Capture capture;
    for (int i = 0; i < 2048; ++i) {
        const std::int32_t pt = i % 2 == 0 ? 20 : -1;
        EXPECT_TRUE(decode_failed(d.tick(M::Quote, {9 + i, 1, 1, 1, 100, 0, 1, 1, 101, 0, pt, 20250117})));
    }
    EXPECT_EQ(metric("corvexa.kesta.decode_failures", "quote") - failures, 2048u);
    EXPECT_EQ(metric("corvexa.kesta.invalid_price_type", "quote") - invalid, 2048u);
    std::vector<std::uint64_t> counts;
    for (const auto& e : capture.events())
        if (e.message == "dropping KESTA frame: wire price_type outside 0..=MAX_PRICE_TYPE")
            counts.push_back(std::stoull(e.field_text("invalid_count")));
    ASSERT_EQ(counts.size(), 2u);  // any 2048 consecutive occurrences hold two reported ones
    EXPECT_EQ(counts[1] - counts[0], 1024u);
    EXPECT_EQ(counts[0] % 1024, 1u);
    // The baseline of the rejected row was stored: a later change applies to it.
    EXPECT_EQ(d.state.baseline_count(), 2048u);
}

TEST(Decode, MarketValueAdjustsTheQuote) {
    struct Case { std::int32_t bid, ask, bid_size, ask_size, market_bid, market_ask; };
    const Case cases[] = {
        {100, 102, 5, 10, 99, 103},
        {100, 102, 10, 5, 100, 101},
        {102, 101, 10, 5, 103, 100},  // crossed
        {100, 100, 5, 10, 101, 101},
        {100, 100, 10, 5, 99, 99},
        {1, 5, 5, 10, 1, 6},
        {0, 5, 10, 5, 0, 4},
        {2147483647, 2147483647, 1, 2, 2147483647, 2147483647},  // saturating
        {1, 2, 10, 5, 1, 2},
    };
    for (const Case& c : cases) {
        const auto [mb, ma] = calculate_market_value(c.bid, c.ask, c.bid_size, c.ask_size);
        EXPECT_EQ(mb, c.market_bid) << c.bid << " " << c.ask;
        EXPECT_EQ(ma, c.market_ask) << c.bid << " " << c.ask;
    }

    Decoder d;
    d.assign(4, protocol::Contract::stock("SPY"));
    const Row quote{1000, 5, 1, 100, 0, 10, 1, 102, 0, 8, 20250117};
    const auto mv = data_of<data::MarketValue>(d.tick(M::MarketValue, with_id(4, quote)));
    EXPECT_EQ(mv.market_bid, 99e-2);
    EXPECT_EQ(mv.market_ask, 103e-2);
    EXPECT_EQ(mv.market_price, 101e-2);
    EXPECT_EQ(mv.date, 20250117);
    // It shares and replaces the quote baseline: a quote change now applies to it.
    const auto q = data_of<data::Quote>(d.tick(M::Quote, {4, 1}));
    EXPECT_EQ(q.ms_of_day, 1001);
    EXPECT_EQ(q.ask, 102e-2);
}

TEST(Decode, IndexMarketValueIsTheFramePriceUnchanged) {
    Decoder d;
    d.assign(8, protocol::Contract::index("SPX"));
    const auto before = metric("corvexa.kesta.events", "market_value");
    for (std::int32_t pt : {8, 10, 1}) {
        d.state.clear();
        // As a trade row: ms, sequence, size, condition, price, exchange, price type, date.
        const auto e = d.tick(M::MarketValue, {8, 5000, 0, 0, 0, 1000, 0, pt, 20250117});
        const auto v = data_of<data::IndexMarketValue>(e);
        EXPECT_EQ(v.market_price, (kvbe::Price{1000, static_cast<std::uint8_t>(pt)}.to_f64()));
        EXPECT_EQ(v.ms_of_day, 5000);
        EXPECT_EQ(v.date, 20250117);
    }
    EXPECT_EQ(metric("corvexa.kesta.events", "market_value") - before, 3u);
    EXPECT_EQ(gateway_index_market_value(3, 8), 3);
    EXPECT_EQ(gateway_index_market_value(3, 20), std::nullopt);
    EXPECT_TRUE(decode_failed(d.tick(M::MarketValue, {8, 5000, 0, 0, 0, 1000, 0, 20, 20250117})));
}

TEST(Decode, DisconnectReasons) {
    struct Case { Bytes payload; kvbe::RemoveReason reason; bool permanent; };
    using R = kvbe::RemoveReason;
    const Case cases[] = {
        {{7}, R::Unspecified, false},           {{0, 10}, R::Unspecified, false},
        {{0, 40}, R::Unspecified, false},       {{0, 12}, R::TooManyRequests, false},
        {{0, 6}, R::AccountAlreadyConnected, true}, {{0, 0}, R::InvalidCredentials, true},
        {{0, 18, 9}, R::InvalidCredentialsNullUser, true}, {{0, 15}, R::ServerRestarting, false},
    };
    for (const Case& c : cases) {
        Decoder d;
        const std::string name(kvbe::debug_name(c.reason));
        const auto counted = metrics::counter_value("corvexa.kesta.disconnects", {{"reason", name}});
        log::Capture capture;
        const auto e = control_of<control::Disconnected>(d.frame(M::Disconnected, c.payload));
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->reason, c.reason);
        EXPECT_FALSE(d.authenticated);
        EXPECT_EQ(capture.count(log::Level::Error, "corvexa::kesta::decode"), c.permanent ? 1u : 0u);
        EXPECT_EQ(metrics::counter_value("corvexa.kesta.disconnects", {{"reason", name}}) - counted, 1u);
    }
}

TEST(Decode, ControlFrames) {
    Decoder d;
    d.authenticated = false;
    log::Capture capture;
    const auto login = control_of<control::LoginSuccess>(d.frame(M::Metadata, {'o', 'k', 0xFF}));
    // The bundle may carry account details: TRACE only.
    for (const auto& e : capture.events()) {
        if (e.find("permissions") != nullptr) {
            EXPECT_EQ(e.level, log::Level::Trace);
        }
    }
    ASSERT_TRUE(login.has_value());
    EXPECT_EQ(login->permissions, "ok\xEF\xBF\xBD");
    EXPECT_TRUE(d.authenticated);

    EXPECT_TRUE(control_of<control::Connected>(d.frame(M::Connected, {})).has_value());
    const auto ping = control_of<control::Ping>(d.frame(M::Ping, {}));
    ASSERT_TRUE(ping.has_value());
    EXPECT_TRUE(ping->payload.empty());

    EXPECT_FALSE(d.frame(M::Error, {'b', 0x01}).has_value());
    const auto err = control_of<control::ServerError>(d.frame(M::Error, {'b', 'a', 'd', '\n', '\t', '\r'}));
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message, "bad\n\t\r");
    ASSERT_TRUE(control_of<control::ServerError>(d.frame(M::Error, {})).has_value());

    const auto unknown = control_of<control::UnknownFrame>(d.frame(M::Credentials, {1, 2}));
    ASSERT_TRUE(unknown.has_value());
    EXPECT_EQ(unknown->code, 0);
    EXPECT_EQ(unknown->payload, (Bytes{1, 2}));
    EXPECT_TRUE(control_of<control::UnknownFrame>(d.frame(M::RemoveQuote, {})).has_value());
}

TEST(Decode, ContractAndRequestResponseFrames) {
    Decoder d;
    const auto e = d.frame(M::Contract, contract_payload(11, *protocol::Contract::option("SPY", "20250117", "450.5", "C")));
    const auto assigned = control_of<control::ContractAssigned>(e);
    ASSERT_TRUE(assigned.has_value());
    EXPECT_EQ(assigned->id, 11);
    EXPECT_EQ(assigned->contract.get(), d.contracts.find(11)->get());
    EXPECT_EQ(assigned->contract->display(), "SPY OPTION 20250117 C 450.5");

    const auto bad = control_of<control::ParseError>(d.frame(M::Contract, {0, 0, 0, 1}));
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(bad->message,
              "failed to parse CONTRACT message: stream error (ProtocolError): CONTRACT payload too short: 4 bytes");
    EXPECT_EQ(d.contracts.size(), 1u);

    const auto ok = control_of<control::ReqResponse>(d.frame(M::ReqResponse, {0, 0, 0, 5, 0, 0, 0, 3, 9}));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->req_id, 5);
    EXPECT_EQ(ok->result, 3);

    struct Case { Bytes payload; std::string text; };
    const Case cases[] = {
        {{0, 0, 0, 5, 0, 0, 0, 4},
         "failed to parse REQ_RESPONSE: stream error (ProtocolError): unknown REQ_RESPONSE code: 4"},
        {{0, 0, 0, 5, 0xFF, 0xFF, 0xFF, 0xFF},
         "failed to parse REQ_RESPONSE: stream error (ProtocolError): unknown REQ_RESPONSE code: -1"},
        {{0, 0, 0, 5, 0, 0, 0},
         "failed to parse REQ_RESPONSE: stream error (ProtocolError): REQ_RESPONSE payload too short: 7 bytes, "
         "expected 8"},
    };
    for (const Case& c : cases) {
        const auto p = control_of<control::ParseError>(d.frame(M::ReqResponse, c.payload));
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->message, c.text);
    }
}

TEST(Decode, EpochNanosHasNoTimeBeforeTheEpoch) {
    using namespace std::chrono;
    EXPECT_EQ(epoch_nanos(system_clock::time_point{} - seconds(1)), std::nullopt);
    EXPECT_EQ(epoch_nanos(system_clock::time_point{} + nanoseconds(5)), 5u);
}
