#include "corvexa/kesta/batch_schema.hpp"

#include <array>
#include <utility>
#include <variant>

#include "util/overloaded.hpp"

namespace corvexa::kesta {

namespace {

using columnar::ArrowType;

struct ColumnDef {
    std::string_view name;
    ArrowType type;
    bool nullable;
};

// The schema, in column order.
constexpr std::array<ColumnDef, kStreamBatchColumns> kColumns{{
    {"event_type", ArrowType::Utf8, false},
    {"symbol", ArrowType::Utf8, false},
    {"sec_type", ArrowType::Int32, false},
    {"expiration", ArrowType::Int32, true},
    {"strike", ArrowType::Float64, true},
    {"right", ArrowType::Utf8, true},
    {"ms_of_day", ArrowType::Int32, false},
    {"date", ArrowType::Int32, false},
    {"received_at_ns", ArrowType::UInt64, false},
    {"bid", ArrowType::Float64, true},
    {"bid_size", ArrowType::Int32, true},
    {"bid_exchange", ArrowType::Int32, true},
    {"bid_condition", ArrowType::Int32, true},
    {"ask", ArrowType::Float64, true},
    {"ask_size", ArrowType::Int32, true},
    {"ask_exchange", ArrowType::Int32, true},
    {"ask_condition", ArrowType::Int32, true},
    {"price", ArrowType::Float64, true},
    {"size", ArrowType::Int32, true},
    {"exchange", ArrowType::Int32, true},
    {"sequence", ArrowType::Int32, true},
    {"condition", ArrowType::Int32, true},
    {"open_interest", ArrowType::Int32, true},
    {"open", ArrowType::Float64, true},
    {"high", ArrowType::Float64, true},
    {"low", ArrowType::Float64, true},
    {"close", ArrowType::Float64, true},
    {"volume", ArrowType::Int64, true},
    {"count", ArrowType::Int64, true},
    {"market_bid", ArrowType::Float64, true},
    {"market_ask", ArrowType::Float64, true},
    {"market_price", ArrowType::Float64, true},
}};

// Header columns by position.
enum Header : std::size_t { EventType, Symbol, SecTypeCol, Expiration, Strike, Right, MsOfDay, Date, ReceivedAt };

// Payload columns, counted from the first payload column.
enum Payload : std::size_t {
    Bid, BidSize, BidExchange, BidCondition, Ask, AskSize, AskExchange, AskCondition,
    Price, Size, Exchange, Sequence, Condition,
    OpenInterestCol,
    Open, High, Low, Close, Volume, Count,
    MarketBid, MarketAsk, MarketPrice,
    kPayloadColumns
};
static_assert(kStreamBatchHeaderColumns + kPayloadColumns == kStreamBatchColumns);
static_assert(kColumns[kStreamBatchHeaderColumns + MarketPrice].name == "market_price");
static_assert(kColumns[ReceivedAt].name == "received_at_ns");

// One payload value of a row; monostate is a null.
using Cell = std::variant<std::monostate, std::int32_t, std::int64_t, double>;
using PayloadRow = std::array<Cell, kPayloadColumns>;

struct RowHeader {
    std::string_view kind;
    const ContractRef* contract;
    std::int32_t ms_of_day;
    std::int32_t date;
    std::uint64_t received_at_ns;
};

template <class E>
RowHeader header_of(std::string_view kind, const E& e) {
    return RowHeader{kind, &e.contract, e.ms_of_day, e.date, e.received_at_ns};
}

// The kind text, header fields and payload cells of one data event.
RowHeader fill_row(const StreamData& event, PayloadRow& p) {
    return std::visit(
        util::overloaded{
            [&](const data::Quote& e) {
                p[Bid] = e.bid, p[BidSize] = e.bid_size, p[BidExchange] = e.bid_exchange;
                p[BidCondition] = e.bid_condition, p[Ask] = e.ask, p[AskSize] = e.ask_size;
                p[AskExchange] = e.ask_exchange, p[AskCondition] = e.ask_condition;
                return header_of("quote", e);
            },
            [&](const data::Trade& e) {
                p[Price] = e.price, p[Size] = e.size, p[Exchange] = e.exchange, p[Sequence] = e.sequence;
                p[Condition] = e.condition;
                return header_of("trade", e);
            },
            [&](const data::OpenInterest& e) {
                p[OpenInterestCol] = e.open_interest;
                return header_of("open_interest", e);
            },
            [&](const data::Ohlcvc& e) {
                p[Open] = e.open, p[High] = e.high, p[Low] = e.low, p[Close] = e.close;
                p[Volume] = e.volume, p[Count] = e.count;
                return header_of("ohlcvc", e);
            },
            [&](const data::MarketValue& e) {
                p[MarketBid] = e.market_bid, p[MarketAsk] = e.market_ask, p[MarketPrice] = e.market_price;
                return header_of("market_value", e);
            },
            [&](const data::IndexMarketValue& e) {
                p[MarketPrice] = e.market_price;
                return header_of("index_market_value", e);
            },
        },
        event.v);
}

const protocol::Contract& contract_or_empty(const ContractRef& c) {
    static const protocol::Contract empty = protocol::Contract::plain("", kvbe::SecType::Unknown);
    return c ? *c : empty;
}

}  // namespace

std::shared_ptr<const columnar::Schema> stream_batch_schema() {
    auto schema = std::make_shared<columnar::Schema>();
    schema->reserve(kColumns.size());
    for (const auto& c : kColumns) schema->push_back(columnar::Field{std::string(c.name), c.type, c.nullable});
    return schema;
}

StreamBatchBuilder::StreamBatchBuilder(std::size_t capacity, std::shared_ptr<const columnar::Schema> schema)
    : schema_(std::move(schema)), capacity_(capacity) {
    columns_.reserve(kColumns.size());
    for (const auto& c : kColumns) columns_.emplace_back(c.type, c.nullable, capacity);
    columns_[EventType].reserve_utf8(8 * capacity);
    columns_[Symbol].reserve_utf8(8 * capacity);
    columns_[Right].reserve_utf8(capacity);
}

StreamBatchBuilder StreamBatchBuilder::with_capacity_and_schema(std::size_t capacity,
                                                                std::shared_ptr<const columnar::Schema> schema) {
    return StreamBatchBuilder(capacity, std::move(schema));
}

void StreamBatchBuilder::push_header(std::string_view kind, const protocol::Contract& contract,
                                     std::int32_t ms_of_day, std::int32_t date, std::uint64_t received_at_ns) {
    columns_[EventType].append(kind);
    columns_[Symbol].append(contract.root());
    columns_[SecTypeCol].append(static_cast<std::int32_t>(contract.sec_type));
    if (contract.expiration) {
        columns_[Expiration].append(*contract.expiration);
    } else {
        columns_[Expiration].append_null();
    }
    if (contract.strike_thousandths) {
        columns_[Strike].append(static_cast<double>(*contract.strike_thousandths) / 1000.0);
    } else {
        columns_[Strike].append_null();
    }
    if (contract.is_call) {
        columns_[Right].append(std::string_view(*contract.is_call ? "C" : "P"));
    } else {
        columns_[Right].append_null();
    }
    columns_[MsOfDay].append(ms_of_day);
    columns_[Date].append(date);
    columns_[ReceivedAt].append(received_at_ns);
}

void StreamBatchBuilder::append_data(const StreamData& event) {
    PayloadRow payload{};
    const RowHeader h = fill_row(event, payload);
    push_header(h.kind, contract_or_empty(*h.contract), h.ms_of_day, h.date, h.received_at_ns);
    for (std::size_t k = 0; k < kPayloadColumns; ++k) {
        auto& col = columns_[kStreamBatchHeaderColumns + k];
        std::visit(util::overloaded{
                       [&](std::monostate) { col.append_null(); },
                       [&](auto v) { col.append(v); },
                   },
                   payload[k]);
    }
    ++rows_;
}

std::optional<Result<columnar::RecordBatch>> StreamBatchBuilder::finish() {
    if (rows_ == 0) return std::nullopt;
    StreamBatchBuilder taken = std::exchange(*this, StreamBatchBuilder(capacity_, schema_));
    std::vector<columnar::Column> arrays;
    arrays.reserve(taken.columns_.size());
    for (auto& c : taken.columns_) {
        auto col = std::move(c).finish();
        if (!col) return Result<columnar::RecordBatch>(std::unexpected(std::move(col.error())));
        arrays.push_back(*std::move(col));
    }
    return columnar::RecordBatch::make(*taken.schema_, std::move(arrays), static_cast<std::int64_t>(taken.rows_));
}

}  // namespace corvexa::kesta
