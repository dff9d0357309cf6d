#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "corvexa/columnar/c_stream.hpp"
#include "corvexa/kesta/batch_schema.hpp"

namespace corvexa::kesta {
namespace {

using columnar::ArrowType;
using columnar::Column;
using columnar::Field;

ContractRef stock(const char* root) {
    return std::make_shared<const protocol::Contract>(protocol::Contract::stock(root));
}

ContractRef option(const char* strike, const char* right) {
    return std::make_shared<const protocol::Contract>(*protocol::Contract::option("SPY", "20250117", strike, right));
}

ContractRef index_contract(const char* root) {
    return std::make_shared<const protocol::Contract>(protocol::Contract::index(root));
}

template <class V>
V value_at(const Column& c, std::size_t i) {
    V v;
    std::memcpy(&v, c.values.data() + i * sizeof(V), sizeof(V));
    return v;
}

bool is_null(const Column& c, std::size_t i) {
    return !c.validity.empty() && !(c.validity[i / 8] & (1u << (i % 8)));
}

std::string text_at(const Column& c, std::size_t i) {
    const auto from = value_at<std::int32_t>(c, i), to = value_at<std::int32_t>(c, i + 1);
    return std::string(std::string_view(c.data).substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from)));
}

// The batch's columns by name.
std::map<std::string, const Column*> by_name(const columnar::RecordBatch& b) {
    std::map<std::string, const Column*> out;
    for (std::size_t i = 0; i < b.schema().size(); ++i) out[b.schema()[i].name] = &b.columns()[i];
    return out;
}

columnar::RecordBatch one_batch(const std::vector<StreamData>& events, std::size_t capacity = 4) {
    auto builder = StreamBatchBuilder::with_capacity_and_schema(capacity, stream_batch_schema());
    for (const auto& e : events) builder.append_data(e);
    auto batch = builder.finish();
    EXPECT_TRUE(batch && *batch);
    return std::move(**batch);
}

TEST(StreamBatchSchema, HasTheFixedColumnsInOrderAndEachCallIsItsOwnEqualInstance) {
    const std::vector<Field> expected{
        {"event_type", ArrowType::Utf8, false},   {"symbol", ArrowType::Utf8, false},
        {"sec_type", ArrowType::Int32, false},    {"expiration", ArrowType::Int32, true},
        {"strike", ArrowType::Float64, true},     {"right", ArrowType::Utf8, true},
        {"ms_of_day", ArrowType::Int32, false},   {"date", ArrowType::Int32, false},
        {"received_at_ns", ArrowType::UInt64, false},
        {"bid", ArrowType::Float64, true},        {"bid_size", ArrowType::Int32, true},
        {"bid_exchange", ArrowType::Int32, true}, {"bid_condition", ArrowType::Int32, true},
        {"ask", ArrowType::Float64, true},        {"ask_size", ArrowType::Int32, true},
        {"ask_exchange", ArrowType::Int32, true}, {"ask_condition", ArrowType::Int32, true},
        {"price", ArrowType::Float64, true},      {"size", ArrowType::Int32, true},
        {"exchange", ArrowType::Int32, true},     {"sequence", ArrowType::Int32, true},
        {"condition", ArrowType::Int32, true},    {"open_interest", ArrowType::Int32, true},
        {"open", ArrowType::Float64, true},       {"high", ArrowType::Float64, true},
        {"low", ArrowType::Float64, true},        {"close", ArrowType::Float64, true},
        {"volume", ArrowType::Int64, true},       {"count", ArrowType::Int64, true},
        {"market_bid", ArrowType::Float64, true}, {"market_ask", ArrowType::Float64, true},
        {"market_price", ArrowType::Float64, true},
    };
    const auto a = stream_batch_schema(), b = stream_batch_schema();
    EXPECT_EQ(*a, expected);
    EXPECT_EQ(*a, *b);
    EXPECT_NE(a.get(), b.get());
}

TEST(StreamBatchBuilder, AStockQuoteFillsTheHeaderAndQuoteColumnsAndNothingElse) {
    auto batch = one_batch({data::Quote{.contract = stock("AAPL"), .ms_of_day = 34'200'000, .bid_size = 5,
                                        .bid_exchange = 1, .bid = 189.25, .bid_condition = 7, .ask_size = 10,
                                        .ask_exchange = 2, .ask = 189.5, .ask_condition = 8, .date = 20240102,
                                        .received_at_ns = 99}});
    ASSERT_EQ(batch.length(), 1);
    auto col = by_name(batch);
    EXPECT_EQ(text_at(*col["event_type"], 0), "quote");
    EXPECT_EQ(text_at(*col["symbol"], 0), "AAPL");
    EXPECT_EQ(value_at<std::int32_t>(*col["sec_type"], 0), 0);
    for (const char* name : {"expiration", "strike", "right"}) EXPECT_TRUE(is_null(*col[name], 0)) << name;
    EXPECT_EQ(value_at<std::int32_t>(*col["ms_of_day"], 0), 34'200'000);
    EXPECT_EQ(value_at<std::int32_t>(*col["date"], 0), 20240102);
    EXPECT_EQ(value_at<std::uint64_t>(*col["received_at_ns"], 0), 99u);
    EXPECT_EQ(value_at<double>(*col["bid"], 0), 189.25);
    EXPECT_EQ(value_at<std::int32_t>(*col["bid_size"], 0), 5);
    EXPECT_EQ(value_at<std::int32_t>(*col["bid_exchange"], 0), 1);
    EXPECT_EQ(value_at<std::int32_t>(*col["bid_condition"], 0), 7);
    EXPECT_EQ(value_at<double>(*col["ask"], 0), 189.5);
    EXPECT_EQ(value_at<std::int32_t>(*col["ask_size"], 0), 10);
    EXPECT_EQ(value_at<std::int32_t>(*col["ask_exchange"], 0), 2);
    EXPECT_EQ(value_at<std::int32_t>(*col["ask_condition"], 0), 8);
    for (std::size_t i = 17; i < kStreamBatchColumns; ++i)
        EXPECT_TRUE(is_null(batch.columns()[i], 0)) << batch.schema()[i].name;
}

TEST(StreamBatchBuilder, OptionContractsGiveStrikeInUnitsAndTheRightLetter) {
    auto batch = one_batch({data::Trade{.contract = option("172.5", "P"), .ms_of_day = 1, .sequence = 2, .condition = 3,
                                        .size = 4, .exchange = 5, .price = 1.25, .date = 20240102, .received_at_ns = 0},
                            data::OpenInterest{.contract = option("450", "call"), .ms_of_day = 2, .open_interest = 1234,
                                               .date = 20240102, .received_at_ns = 0}});
    auto col = by_name(batch);
    EXPECT_EQ(value_at<std::int32_t>(*col["sec_type"], 0), 1);
    EXPECT_EQ(value_at<std::int32_t>(*col["expiration"], 1), 20250117);
    EXPECT_EQ(value_at<double>(*col["strike"], 0), 172.5);
    EXPECT_EQ(value_at<double>(*col["strike"], 1), 450.0);
    EXPECT_EQ(text_at(*col["right"], 0), "P");
    EXPECT_EQ(text_at(*col["right"], 1), "C");
    EXPECT_EQ(col["right"]->null_count, 0);
    // Trade fields land in their own columns, whatever their order in the event.
    EXPECT_EQ(value_at<std::int32_t>(*col["sequence"], 0), 2);
    EXPECT_EQ(value_at<std::int32_t>(*col["condition"], 0), 3);
    EXPECT_EQ(value_at<std::int32_t>(*col["size"], 0), 4);
    EXPECT_EQ(value_at<std::int32_t>(*col["exchange"], 0), 5);
    EXPECT_EQ(value_at<double>(*col["price"], 0), 1.25);
    EXPECT_EQ(value_at<std::int32_t>(*col["open_interest"], 1), 1234);
}

TEST(StreamBatchBuilder, EachKindFillsExactlyItsPayloadColumns) {
    const std::vector<StreamData> events{
        data::Quote{.contract = stock("A"), .ms_of_day = 1, .bid_size = 1, .bid_exchange = 1, .bid = 1.0,
                    .bid_condition = 1, .ask_size = 1, .ask_exchange = 1, .ask = 1.0, .ask_condition = 1, .date = 1,
                    .received_at_ns = 1},
        data::Trade{.contract = stock("B"), .ms_of_day = 2, .sequence = 2, .condition = 2, .size = 2, .exchange = 2,
                    .price = 2.0, .date = 2, .received_at_ns = 2},
        data::OpenInterest{.contract = stock("C"), .ms_of_day = 3, .open_interest = 3, .date = 3, .received_at_ns = 3},
        data::Ohlcvc{.contract = stock("D"), .ms_of_day = 4, .open = 4.0, .high = 4.5, .low = 3.5, .close = 4.25,
                     .volume = 4'294'967'295, .count = 7, .date = 4, .received_at_ns = 4},
        data::MarketValue{.contract = stock("E"), .ms_of_day = 5, .market_bid = 5.0, .market_ask = 5.5,
                          .market_price = 5.25, .date = 5, .received_at_ns = 5},
        data::IndexMarketValue{.contract = index_contract("SPX"), .ms_of_day = 6, .market_price = 6000.5, .date = 6,
                               .received_at_ns = 6},
    };
    // Which rows (by event position) carry a value in each payload column.
    const std::map<std::string, std::set<std::size_t>> filled{
        {"bid", {0}}, {"bid_size", {0}}, {"bid_exchange", {0}}, {"bid_condition", {0}},
        {"ask", {0}}, {"ask_size", {0}}, {"ask_exchange", {0}}, {"ask_condition", {0}},
        {"price", {1}}, {"size", {1}}, {"exchange", {1}}, {"sequence", {1}}, {"condition", {1}},
        {"open_interest", {2}},
        {"open", {3}}, {"high", {3}}, {"low", {3}}, {"close", {3}}, {"volume", {3}}, {"count", {3}},
        {"market_bid", {4}}, {"market_ask", {4}}, {"market_price", {4, 5}},
    };
    auto batch = one_batch(events, 2);  // more rows than the reserved capacity
    ASSERT_EQ(batch.length(), 6);
    auto col = by_name(batch);
    for (const auto& [name, rows] : filled) {
        for (std::size_t r = 0; r < events.size(); ++r)
            EXPECT_EQ(is_null(*col[name], r), !rows.contains(r)) << name << " row " << r;
    }
    const std::vector<std::string> kinds{"quote", "trade", "open_interest", "ohlcvc", "market_value",
                                         "index_market_value"};
    for (std::size_t r = 0; r < kinds.size(); ++r) EXPECT_EQ(text_at(*col["event_type"], r), kinds[r]);
    EXPECT_EQ(value_at<std::int32_t>(*col["sec_type"], 5), 2);
    EXPECT_EQ(value_at<std::int64_t>(*col["volume"], 3), 4'294'967'295);
    EXPECT_EQ(value_at<double>(*col["market_price"], 5), 6000.5);
    EXPECT_EQ(value_at<double>(*col["market_ask"], 4), 5.5);
    for (const char* header : {"event_type", "symbol", "sec_type", "ms_of_day", "date", "received_at_ns"})
        EXPECT_EQ(col[header]->null_count, 0) << header;
}

TEST(StreamBatchBuilder, FinishWithoutRowsGivesNothingAndEachFinishStartsAFreshBatch) {
    auto builder = StreamBatchBuilder::with_capacity_and_schema(3, stream_batch_schema());
    const auto schema = builder.schema();
    EXPECT_FALSE(builder.finish().has_value());
    for (int i = 0; i < 5; ++i) builder.append_data(data::OpenInterest{.contract = stock("X"), .ms_of_day = i,
                                                                       .open_interest = i, .date = 20240102,
                                                                       .received_at_ns = 0});
    EXPECT_EQ(builder.rows(), 5u);
    auto first = builder.finish();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->length(), 5);
    EXPECT_EQ(builder.rows(), 0u);
    EXPECT_EQ(builder.capacity(), 3u);
    EXPECT_EQ(builder.schema(), schema);  // the replacement shares the schema instance
    EXPECT_FALSE(builder.finish().has_value());
    builder.append_data(data::OpenInterest{.contract = stock("Y"), .ms_of_day = 9, .open_interest = 9, .date = 20240102,
                                           .received_at_ns = 0});
    auto second = builder.finish();
    ASSERT_TRUE(second && *second);
    ASSERT_EQ((*second)->length(), 1);
    EXPECT_EQ(text_at((*second)->columns()[1], 0), "Y");
    EXPECT_EQ(value_at<std::int32_t>((*second)->columns()[22], 0), 9);
}

TEST(StreamBatchBuilder, BatchesExportThroughTheArrowCInterfaceWithTheirTypes) {
    auto batch = one_batch({data::IndexMarketValue{.contract = index_contract("SPX"), .ms_of_day = 6,
                                                   .market_price = 6000.5, .date = 20240102, .received_at_ns = 123}});
    ArrowArrayStream stream{};
    columnar::export_record_batch_stream(std::move(batch), &stream);
    ArrowSchema schema{};
    ASSERT_EQ(stream.get_schema(&stream, &schema), 0);
    ASSERT_EQ(schema.n_children, 32);
    const std::string formats = "uuiigu" "iiL" "giiigiii" "giiii" "i" "ggggll" "ggg";
    for (std::size_t i = 0; i < formats.size(); ++i)
        EXPECT_EQ(std::string(schema.children[i]->format), std::string(1, formats[i])) << i;
    EXPECT_STREQ(schema.children[8]->name, "received_at_ns");
    EXPECT_EQ(schema.children[8]->flags, 0);
    EXPECT_EQ(schema.children[9]->flags, ARROW_FLAG_NULLABLE);
    schema.release(&schema);
    ArrowArray array{};
    ASSERT_EQ(stream.get_next(&stream, &array), 0);
    EXPECT_EQ(array.length, 1);
    EXPECT_EQ(static_cast<const std::uint64_t*>(array.children[8]->buffers[1])[0], 123u);
    EXPECT_EQ(array.children[9]->null_count, 1);
    array.release(&array);
    stream.release(&stream);
}

}  // namespace
}  // namespace corvexa::kesta
