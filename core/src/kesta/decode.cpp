#include "corvexa/kesta/decode.hpp"

#include <fmt/format.h>

#include "corvexa/error.hpp"
#include "corvexa/kesta/framing.hpp"
#include "corvexa/kesta/protocol/wire.hpp"
#include "corvexa/kvbe/price.hpp"
#include "corvexa/observability/log.hpp"
#include "corvexa/observability/metrics.hpp"
#include "util/be.hpp"

namespace corvexa::kesta {
namespace {

constexpr std::string_view kTarget = "corvexa::kesta::decode";
constexpr std::uint64_t kWarnEvery = 1024;
constexpr auto kMarketCloseGrace = std::chrono::seconds(5);
constexpr std::int32_t kI32Max = 2147483647;

using M = kvbe::StreamMsgType;

// Process-wide occurrence counters of the rate-limited warnings.
std::atomic<std::uint64_t> g_clock_failures{0};
std::atomic<std::uint64_t> g_missing_contracts{0};
std::atomic<std::uint64_t> g_invalid_price_types{0};

// The count after this occurrence, when this occurrence is one to report (1, 1025, ...).
std::optional<std::uint64_t> rate_limited(std::atomic<std::uint64_t>& counter) noexcept {
    const std::uint64_t before = counter.fetch_add(1, std::memory_order_relaxed);
    if (before % kWarnEvery != 0) return std::nullopt;
    return before + 1;
}

// The counters of one data kind, found once: the hot path only increments them.
struct KindMetrics {
    std::string_view label;
    metrics::Counter events;
    metrics::Counter failures;
    metrics::Counter invalid_price_types;

    explicit KindMetrics(std::string_view kind)
        : label(kind), events("corvexa.kesta.events", labels(kind)),
          failures("corvexa.kesta.decode_failures", labels(kind)),
          invalid_price_types("corvexa.kesta.invalid_price_type", labels(kind)) {}

    static metrics::Labels labels(std::string_view kind) { return {{"kind", std::string(kind)}}; }
    void event() const noexcept { events.add(); }
    void failure() const noexcept { failures.add(); }
    void invalid_price_type() const noexcept { invalid_price_types.add(); }
};

const KindMetrics& kind_metrics(M code) {
    static const KindMetrics kinds[] = {
        KindMetrics("quote"),        KindMetrics("trade"),        KindMetrics("open_interest"),
        KindMetrics("ohlcvc"),       KindMetrics("market_value"),
    };
    return kinds[static_cast<std::uint8_t>(code) - static_cast<std::uint8_t>(M::Quote)];
}

// The contract of an assignment, its reference counts on a cache line of their own: the
// io thread adds and drops a reference with every event, while consumers on other
// threads read the contract's fields, and sharing the line made every event move it
// between the two cores.
ContractRef share_contract(protocol::Contract contract) {
    struct alignas(128) Isolated {
        protocol::Contract contract;
    };
    auto holder = std::make_shared<const Isolated>(Isolated{std::move(contract)});
    return ContractRef(holder, &holder->contract);
}

bool price_type_invalid(std::int32_t price_type) noexcept {
    return static_cast<std::uint32_t>(price_type) > kvbe::MAX_PRICE_TYPE;
}

double price(std::int32_t value, std::int32_t price_type) noexcept {
    return kvbe::Price{value, static_cast<std::uint8_t>(price_type)}.to_f64();
}

// The contract of `id`, looked up once. Ticks for ids the map does not know are
// reported, except just after a market close, which empties the map; they get a
// placeholder contract.
ContractRef resolve_contract(std::int32_t id, std::string_view label, const ContractMap& contracts,
                             const DeltaState& state) {
    if (const ContractRef* known = contracts.find(id)) return *known;
    const bool after_close =
        state.last_market_close && std::chrono::steady_clock::now() - *state.last_market_close < kMarketCloseGrace;
    if (!after_close)
        if (auto count = rate_limited(g_missing_contracts))
            log::warn(kTarget,
                      "no contract for ID (1 of every 1024 emitted across all streaming clients in this process)",
                      {{"contract_id", std::int64_t{id}}, {"kind", std::string(label)}, {"miss_count", *count}});
    return share_contract(protocol::Contract::plain(fmt::format("__pending:{}", id), kvbe::SecType::Unknown));
}

bool is_binary(std::span<const std::uint8_t> payload) noexcept {
    for (std::uint8_t b : payload)
        if (b < 9 || (b >= 14 && b <= 31)) return true;
    return false;
}

std::int32_t saturating_inc(std::int32_t v) noexcept { return v == kI32Max ? v : v + 1; }

// Where the fields of each tick kind sit in the decoded row.
struct TickLayout {
    Baseline baseline;
    std::size_t fields;
    std::optional<std::size_t> price_type_at;  // none: the kind carries no price
};

TickLayout tick_layout(M code) noexcept {
    switch (code) {
        case M::Quote: return {Baseline::Quote, 11, 9};
        case M::Trade: return {Baseline::Trade, 8, 6};
        case M::OpenInterest: return {Baseline::OpenInterest, 3, std::nullopt};
        default: return {Baseline::Ohlcvc, 9, 7};
    }
}

StreamData tick_event(M code, const TickRow& r, ContractRef contract, std::uint64_t received) {
    switch (code) {
        case M::Quote: {
            const std::int32_t pt = r[9];
            return data::Quote{.contract = std::move(contract),
                               .ms_of_day = r[0],
                               .bid_size = r[1],
                               .bid_exchange = r[2],
                               .bid = price(r[3], pt),
                               .bid_condition = r[4],
                               .ask_size = r[5],
                               .ask_exchange = r[6],
                               .ask = price(r[7], pt),
                               .ask_condition = r[8],
                               .date = r[10],
                               .received_at_ns = received};
        }
        case M::Trade: {
            const std::int32_t pt = r[6];
            return data::Trade{.contract = std::move(contract),
                               .ms_of_day = r[0],
                               .sequence = r[1],
                               .condition = r[3],
                               .size = r[2],
                               .exchange = r[5],
                               .price = price(r[4], pt),
                               .date = r[7],
                               .received_at_ns = received};
        }
        case M::OpenInterest:
            return data::OpenInterest{.contract = std::move(contract),
                                      .ms_of_day = r[0],
                                      .open_interest = r[1],
                                      .date = r[2],
                                      .received_at_ns = received};
        default: {
            const std::int32_t pt = r[7];
            return data::Ohlcvc{.contract = std::move(contract),
                                .ms_of_day = r[0],
                                .open = price(r[1], pt),
                                .high = price(r[2], pt),
                                .low = price(r[3], pt),
                                .close = price(r[4], pt),
                                .volume = std::int64_t{static_cast<std::uint32_t>(r[5])},
                                .count = std::int64_t{static_cast<std::uint32_t>(r[6])},
                                .date = r[8],
                                .received_at_ns = received};
        }
    }
}

KestaEventInternal decode_failed(const KindMetrics& m) {
    m.failure();
    return KestaEventInternal::DecodeFailed{};
}

// A price type above 19: counted as a decode failure and an invalid price type.
KestaEventInternal invalid_price_type(const KindMetrics& m, std::string_view label, std::int32_t id, std::int32_t pt) {
    m.invalid_price_type();
    warn_invalid_price_type(label, id, pt);
    return decode_failed(m);
}

std::optional<KestaEventInternal> decode_tick_frame(M code, std::span<const std::uint8_t> payload,
                                                    const ContractMap& contracts, DeltaState& state,
                                                    std::uint64_t received) {
    const KindMetrics& m = kind_metrics(code);
    const TickLayout layout = tick_layout(code);
    TickRow row{};
    const auto id = state.decode_tick(layout.baseline, static_cast<std::uint8_t>(code), payload, layout.fields, row);
    if (!id) {
        if (state.marker_seen()) return std::nullopt;
        return decode_failed(m);
    }
    ContractRef contract = resolve_contract(*id, m.label, contracts, state);
    if (layout.price_type_at && price_type_invalid(row[*layout.price_type_at]))
        return invalid_price_type(m, m.label, *id, row[*layout.price_type_at]);
    m.event();
    return StreamData(tick_event(code, row, std::move(contract), received));
}

std::optional<KestaEventInternal> decode_market_value(std::span<const std::uint8_t> payload,
                                                      const ContractMap& contracts, DeltaState& state,
                                                      std::uint64_t received) {
    const KindMetrics& m = kind_metrics(M::MarketValue);
    const auto fields = state.read_row(payload);
    if (!fields) {
        if (state.marker_seen()) return std::nullopt;
        return decode_failed(m);
    }
    const std::int32_t raw_id = state.row()[0];
    const ContractRef* const known = contracts.find(raw_id);
    const bool index = known && (*known)->sec_type == kvbe::SecType::Index;
    TickRow r{};
    const auto id = state.decode_tick_with(index ? Baseline::Trade : Baseline::Quote,
                                           static_cast<std::uint8_t>(M::MarketValue), *fields, index ? 8 : 11, r);
    if (!id) return decode_failed(m);

    if (index) {
        constexpr std::string_view kLabel = "index_market_value";
        ContractRef contract = known ? *known : resolve_contract(*id, kLabel, contracts, state);
        const std::int32_t pt = r[6];
        const auto value = gateway_index_market_value(r[4], static_cast<std::uint32_t>(pt));
        if (!value) return invalid_price_type(m, kLabel, *id, pt);
        m.event();
        return StreamData(data::IndexMarketValue{.contract = std::move(contract),
                                                 .ms_of_day = r[0],
                                                 .market_price = price(*value, pt),
                                                 .date = r[7],
                                                 .received_at_ns = received});
    }

    ContractRef contract = known ? *known : resolve_contract(*id, m.label, contracts, state);
    const std::int32_t pt = r[9];
    if (price_type_invalid(pt)) return invalid_price_type(m, m.label, *id, pt);
    const auto [mb, ma] = calculate_market_value(r[3], r[7], r[1], r[5]);
    const std::int32_t mid = mb / 2 + ma / 2 + (mb % 2 + ma % 2) / 2;
    m.event();
    return StreamData(data::MarketValue{.contract = std::move(contract),
                                        .ms_of_day = r[0],
                                        .market_bid = price(mb, pt),
                                        .market_ask = price(ma, pt),
                                        .market_price = price(mid, pt),
                                        .date = r[10],
                                        .received_at_ns = received});
}

StreamControl decode_disconnect(std::span<const std::uint8_t> payload, std::atomic<bool>& authenticated) {
    const kvbe::RemoveReason reason = parse_remove_reason(payload);
    const std::string name(kvbe::debug_name(reason));
    log::warn(kTarget, "server disconnected us", {{"reason", name}});
    metrics::counter_add("corvexa.kesta.disconnects", 1, {{"reason", name}});
    authenticated.store(false);
    // The session's end is the io loop's to hold, which sees the event.
    if (is_permanent(reason)) log::error(kTarget, "permanent disconnect -- stopping", {{"reason", name}});
    return control::Disconnected{reason};
}

StreamControl decode_contract(std::span<const std::uint8_t> payload, ContractMap& contracts) {
    auto parsed = protocol::parse_contract_message(payload);
    if (!parsed) {
        const std::string error = parsed.error().display();
        log::warn(kTarget, "failed to parse CONTRACT message", {{"error", error}});
        return control::ParseError{"failed to parse CONTRACT message: " + error};
    }
    auto contract = share_contract(std::move(parsed->second));
    log::debug(kTarget, "contract assigned", {{"id", std::int64_t{parsed->first}}, {"contract", contract->display()}});
    contracts.insert_or_assign(parsed->first, contract);
    return control::ContractAssigned{parsed->first, std::move(contract)};
}

StreamControl decode_req_response(std::span<const std::uint8_t> payload) {
    std::optional<Error> error;
    std::int32_t req_id = 0;
    std::int32_t code = 0;
    if (payload.size() <= 7) {
        error = Error::stream(StreamErrorKind::ProtocolError,
                              fmt::format("REQ_RESPONSE payload too short: {} bytes, expected 8", payload.size()));
    } else {
        req_id = util::get_i32_be(payload);
        code = util::get_i32_be(payload.subspan(4));
        if (static_cast<std::uint32_t>(code) > 3)
            error = Error::stream(StreamErrorKind::ProtocolError, fmt::format("unknown REQ_RESPONSE code: {}", code));
    }
    if (error) {
        const std::string text = error->display();
        log::warn(kTarget, "failed to parse REQ_RESPONSE", {{"error", text}});
        return control::ParseError{"failed to parse REQ_RESPONSE: " + text};
    }
    const auto result = static_cast<std::uint8_t>(code);
    log::debug(kTarget, "subscription response",
               {{"req_id", std::int64_t{req_id}},
                {"result", std::string(kvbe::debug_name(static_cast<kvbe::StreamResponseType>(result)))}});
    return control::ReqResponse{req_id, result};
}

}  // namespace

std::uint64_t received_at_now() {
    if (auto ns = epoch_nanos(std::chrono::system_clock::now())) return *ns;
    if (auto count = rate_limited(g_clock_failures))
        log::warn(kTarget,
                  "SystemTime::now() returned a time before UNIX_EPOCH; received_at_ns will fall back to 0 for this "
                  "frame -- check host clock configuration",
                  {{"failure_count", *count}, {"error", std::string("second time provided was later than self")}});
    return 0;
}

std::optional<std::uint64_t> epoch_nanos(std::chrono::system_clock::time_point t) noexcept {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    if (ns < 0) return std::nullopt;
    return static_cast<std::uint64_t>(ns);
}

std::pair<std::int32_t, std::int32_t> calculate_market_value(std::int32_t bid, std::int32_t ask,
                                                             std::int32_t bid_size, std::int32_t ask_size) noexcept {
    if (ask_size > bid_size) {
        const std::int32_t market_ask = saturating_inc(ask);
        const std::int32_t market_bid = bid == ask ? market_ask : (bid >= 2 ? bid - 1 : bid);
        return {market_bid, market_ask};
    }
    const std::int32_t market_ask = ask >= 3 ? ask - 1 : ask;
    std::int32_t market_bid;
    if (bid == ask) market_bid = market_ask;
    else if (bid == 0) market_bid = 0;
    else if (bid >= market_ask) market_bid = saturating_inc(bid);
    else market_bid = std::min(bid + 1, std::max(market_ask, 1) - 1);
    return {market_bid, market_ask};
}

std::optional<std::int32_t> gateway_index_market_value(std::int32_t price, std::uint32_t price_type) noexcept {
    if (price_type > kvbe::MAX_PRICE_TYPE) return std::nullopt;
    return price;
}

void warn_invalid_price_type(std::string_view kind, std::int32_t contract_id, std::int32_t price_type) {
    if (auto count = rate_limited(g_invalid_price_types))
        log::warn(kTarget, "dropping KESTA frame: wire price_type outside 0..=MAX_PRICE_TYPE",
                  {{"kind", std::string(kind)},
                   {"contract_id", std::int64_t{contract_id}},
                   {"price_type", std::int64_t{price_type}},
                   {"invalid_count", *count}});
}

kvbe::RemoveReason parse_remove_reason(std::span<const std::uint8_t> payload) noexcept {
    if (payload.size() < 2) return kvbe::RemoveReason::Unspecified;
    return kvbe::remove_reason_from_code(util::get_u16_be(payload));
}

bool is_permanent(kvbe::RemoveReason reason) noexcept {
    constexpr std::uint32_t kPermanentMask = 0x60247;  // reasons 0, 1, 2, 6, 9, 17, 18
    const auto code = static_cast<std::uint16_t>(reason);
    return code <= 18 && (kPermanentMask >> code & 1u) != 0;
}

void prefetch_frame(std::uint8_t code, std::span<const std::uint8_t> payload, const ContractMap& contracts,
                    const DeltaState& state) noexcept {
    const auto kind = static_cast<M>(code);
    if (kind < M::Quote || kind > M::MarketValue) return;
    // The contract id: the row's first field, its digits up to the first other nibble.
    std::uint32_t id = 0;
    bool negative = false;
    for (std::size_t i = 0; i < payload.size() && i < 6; ++i) {
        const unsigned high = payload[i] >> 4, low = payload[i] & 0x0F;
        if (i == 0 && high == 0xE) negative = true;
        else if (high <= 9) id = id * 10 + high;
        else break;
        if (low > 9) break;
        id = id * 10 + low;
    }
    const auto contract_id = static_cast<std::int32_t>(negative ? 0u - id : id);
    contracts.prefetch(contract_id);
    // A market value uses its contract's quote baseline unless the contract is an index.
    state.prefetch(kind == M::MarketValue ? Baseline::Quote : tick_layout(kind).baseline, contract_id);
}

void prefetch_next_frame(const BufferedReader& reader, const ContractMap& contracts, const DeltaState& state) noexcept {
    if (!frame_buffered(reader)) return;
    const auto ahead = reader.peek();
    prefetch_frame(ahead[1], ahead.subspan(2, ahead[0]), contracts, state);
}

void clear_decode_state(ContractMap& contracts, DeltaState& state) noexcept {
    state.clear();
    contracts.clear();
}

std::optional<KestaEventInternal> decode_frame(std::uint8_t code, std::span<const std::uint8_t> payload,
                                               std::atomic<bool>& authenticated, ContractMap& contracts,
                                               DeltaState& state) {
    return decode_frame(code, payload, received_at_now(), authenticated, contracts, state);
}

std::optional<KestaEventInternal> decode_frame(std::uint8_t code, std::span<const std::uint8_t> payload,
                                               std::uint64_t received, std::atomic<bool>& authenticated,
                                               ContractMap& contracts, DeltaState& state) {
    switch (static_cast<M>(code)) {
        case M::Metadata: {
            std::string permissions = payload_text(payload);
            log::trace(kTarget, "received METADATA", {{"permissions", permissions}});
            authenticated.store(true);
            return StreamControl(control::LoginSuccess{std::move(permissions)});
        }
        case M::Connected:
            log::debug(kTarget, "KESTA server CONNECTED frame received");
            return StreamControl(control::Connected{});
        case M::Ping: return StreamControl(control::Ping{{payload.begin(), payload.end()}});
        case M::Error: {
            if (is_binary(payload)) {
                log::debug(kTarget, "skipping binary Error frame (replay boundary artifact)",
                           {{"len", std::uint64_t{payload.size()}}});
                return std::nullopt;
            }
            std::string message = payload_text(payload);
            log::warn(kTarget, "server error", {{"message", message}});
            return StreamControl(control::ServerError{std::move(message)});
        }
        case M::Disconnected: return decode_disconnect(payload, authenticated);
        case M::Reconnected:
            log::debug(kTarget, "KESTA server RECONNECTED frame received");
            clear_decode_state(contracts, state);
            return StreamControl(control::ReconnectedServer{});
        case M::Contract: return decode_contract(payload, contracts);
        case M::Quote:
        case M::Trade:
        case M::OpenInterest:
        case M::Ohlcvc: return decode_tick_frame(static_cast<M>(code), payload, contracts, state, received);
        case M::MarketValue: return decode_market_value(payload, contracts, state, received);
        case M::Start:
            log::info(kTarget, "market open signal received");
            clear_decode_state(contracts, state);
            return StreamControl(control::MarketOpen{});
        case M::Restart:
            log::info(kTarget, "KESTA server RESTART frame received");
            clear_decode_state(contracts, state);
            return StreamControl(control::Restart{});
        case M::Stop:
            log::info(kTarget, "market close signal received");
            state.last_market_close = std::chrono::steady_clock::now();
            clear_decode_state(contracts, state);
            return StreamControl(control::MarketClose{});
        case M::ReqResponse: return decode_req_response(payload);
        default: break;
    }
    log::warn(kTarget, "unrecognized KESTA frame code",
              {{"code", std::uint64_t{code}}, {"payload_len", std::uint64_t{payload.size()}}});
    return StreamControl(control::UnknownFrame{code, {payload.begin(), payload.end()}});
}

}  // namespace corvexa::kesta
