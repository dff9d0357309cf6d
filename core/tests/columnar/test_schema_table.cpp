// The schema table by class name, pinned column by column: a record of the tick table
// whose columns, order, Arrow types or nullable flags drift from these lines fails here.
// Each line is name:type:nullable (y/n), in column order.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "corvexa/columnar/tick_batch.hpp"

using namespace corvexa::columnar;

namespace {

std::string_view type_name(ArrowType t) {
    switch (t) {
        case ArrowType::Int32: return "Int32";
        case ArrowType::Int64: return "Int64";
        case ArrowType::Float64: return "Float64";
        case ArrowType::Utf8: return "Utf8";
        case ArrowType::UInt64: return "UInt64";
    }
    return "?";
}

std::string render(const Schema& s) {
    std::string out;
    for (const auto& f : s) {
        if (!out.empty()) out += ',';
        out += f.name + ':' + std::string(type_name(f.type)) + ':' + (f.nullable ? 'y' : 'n');
    }
    return out;
}

const std::pair<std::string_view, std::string_view> kSchemas[] = {
    {"TradeTick",
     "ms_of_day:Int32:n,sequence:Int32:n,ext_condition1:Int32:y,ext_condition2:Int32:y,"
     "ext_condition3:Int32:y,ext_condition4:Int32:y,condition:Int32:y,size:Int32:n,"
     "exchange:Int32:y,price:Float64:n,condition_flags:Int32:n,price_flags:Int32:n,"
     "volume_type:Int32:n,records_back:Int32:n,date:Int32:n,expiration:Int32:y,"
     "strike:Float64:y,right:Utf8:y"},
    {"QuoteTick",
     "ms_of_day:Int32:n,bid_size:Int32:n,bid_exchange:Int32:y,bid:Float64:n,"
     "bid_condition:Int32:y,ask_size:Int32:n,ask_exchange:Int32:y,ask:Float64:n,"
     "ask_condition:Int32:y,date:Int32:n,expiration:Int32:y,strike:Float64:y,right:Utf8:y"},
    {"TradeQuoteTick",
     "ms_of_day:Int32:n,sequence:Int32:n,ext_condition1:Int32:y,ext_condition2:Int32:y,"
     "ext_condition3:Int32:y,ext_condition4:Int32:y,condition:Int32:y,size:Int32:n,"
     "exchange:Int32:y,price:Float64:n,condition_flags:Int32:n,price_flags:Int32:n,"
     "volume_type:Int32:n,records_back:Int32:n,quote_ms_of_day:Int32:n,bid_size:Int32:n,"
     "bid_exchange:Int32:y,bid:Float64:n,bid_condition:Int32:y,ask_size:Int32:n,"
     "ask_exchange:Int32:y,ask:Float64:n,ask_condition:Int32:y,date:Int32:n,expiration:Int32:y,"
     "strike:Float64:y,right:Utf8:y"},
    {"OhlcTick",
     "ms_of_day:Int32:n,open:Float64:n,high:Float64:n,low:Float64:n,close:Float64:n,"
     "volume:Int64:n,count:Int64:n,vwap:Float64:n,date:Int32:n,expiration:Int32:y,"
     "strike:Float64:y,right:Utf8:y"},
    {"EodTick",
     "created_ms_of_day:Int32:n,last_trade_ms_of_day:Int32:n,open:Float64:n,high:Float64:n,"
     "low:Float64:n,close:Float64:n,volume:Int64:n,count:Int64:n,bid_size:Int32:n,"
     "bid_exchange:Int32:y,bid:Float64:n,bid_condition:Int32:y,ask_size:Int32:n,"
     "ask_exchange:Int32:y,ask:Float64:n,ask_condition:Int32:y,date:Int32:n,expiration:Int32:y,"
     "strike:Float64:y,right:Utf8:y"},
    {"OpenInterestTick",
     "ms_of_day:Int32:n,open_interest:Int32:n,date:Int32:n,expiration:Int32:y,strike:Float64:y,"
     "right:Utf8:y"},
    {"MarketValueTick",
     "ms_of_day:Int32:n,market_bid:Float64:n,market_ask:Float64:n,market_price:Float64:n,"
     "date:Int32:n,expiration:Int32:y,strike:Float64:y,right:Utf8:y"},
    {"PriceTick",
     "ms_of_day:Int32:n,price:Float64:n,date:Int32:n"},
    {"IndexPriceAtTimeTick",
     "ms_of_day:Int32:n,sequence:Int32:n,ext_condition1:Int32:y,ext_condition2:Int32:y,"
     "ext_condition3:Int32:y,ext_condition4:Int32:y,condition:Int32:y,size:Int32:n,"
     "exchange:Int32:y,price:Float64:n,date:Int32:n"},
    {"InterestRateTick",
     "date:Int32:n,rate:Float64:n"},
    {"IvTick",
     "ms_of_day:Int32:n,bid:Float64:n,bid_implied_volatility:Float64:n,midpoint:Float64:n,"
     "implied_volatility:Float64:n,ask:Float64:n,ask_implied_volatility:Float64:n,"
     "iv_error:Float64:n,underlying_ms_of_day:Int32:n,underlying_price:Float64:n,date:Int32:n,"
     "expiration:Int32:y,strike:Float64:y,right:Utf8:y"},
    {"GreeksAllTick",
     "ms_of_day:Int32:n,bid:Float64:n,ask:Float64:n,implied_volatility:Float64:n,"
     "delta:Float64:n,gamma:Float64:n,theta:Float64:n,vega:Float64:n,rho:Float64:n,"
     "iv_error:Float64:n,vanna:Float64:n,charm:Float64:n,vomma:Float64:n,veta:Float64:n,"
     "speed:Float64:n,zomma:Float64:n,color:Float64:n,ultima:Float64:n,d1:Float64:n,"
     "d2:Float64:n,dual_delta:Float64:n,dual_gamma:Float64:n,epsilon:Float64:n,"
     "lambda:Float64:n,vera:Float64:n,underlying_ms_of_day:Int32:n,underlying_price:Float64:n,"
     "date:Int32:n,expiration:Int32:y,strike:Float64:y,right:Utf8:y"},
    {"GreeksEodTick",
     "ms_of_day:Int32:n,open:Float64:n,high:Float64:n,low:Float64:n,close:Float64:n,"
     "volume:Int64:n,count:Int64:n,bid_size:Int32:n,bid_exchange:Int32:y,bid:Float64:n,"
     "bid_condition:Int32:y,ask_size:Int32:n,ask_exchange:Int32:y,ask:Float64:n,"
     "ask_condition:Int32:y,delta:Float64:n,theta:Float64:n,vega:Float64:n,rho:Float64:n,"
     "epsilon:Float64:n,lambda:Float64:n,gamma:Float64:n,vanna:Float64:n,charm:Float64:n,"
     "vomma:Float64:n,veta:Float64:n,vera:Float64:n,speed:Float64:n,zomma:Float64:n,"
     "color:Float64:n,ultima:Float64:n,d1:Float64:n,d2:Float64:n,dual_delta:Float64:n,"
     "dual_gamma:Float64:n,implied_volatility:Float64:n,iv_error:Float64:n,"
     "underlying_ms_of_day:Int32:n,underlying_price:Float64:n,date:Int32:n,expiration:Int32:y,"
     "strike:Float64:y,right:Utf8:y"},
    {"GreeksFirstOrderTick",
     "ms_of_day:Int32:n,bid:Float64:n,ask:Float64:n,delta:Float64:n,theta:Float64:n,"
     "vega:Float64:n,rho:Float64:n,epsilon:Float64:n,lambda:Float64:n,"
     "implied_volatility:Float64:n,iv_error:Float64:n,underlying_ms_of_day:Int32:n,"
     "underlying_price:Float64:n,date:Int32:n,expiration:Int32:y,strike:Float64:y,right:Utf8:y"},
    {"GreeksSecondOrderTick",
     "ms_of_day:Int32:n,bid:Float64:n,ask:Float64:n,gamma:Float64:n,vanna:Float64:n,"
     "charm:Float64:n,vomma:Float64:n,veta:Float64:n,implied_volatility:Float64:n,"
     "iv_error:Float64:n,underlying_ms_of_day:Int32:n,underlying_price:Float64:n,date:Int32:n,"
     "expiration:Int32:y,strike:Float64:y,right:Utf8:y"},
    {"GreeksThirdOrderTick",
     "ms_of_day:Int32:n,bid:Float64:n,ask:Float64:n,speed:Float64:n,zomma:Float64:n,"
     "color:Float64:n,ultima:Float64:n,implied_volatility:Float64:n,iv_error:Float64:n,"
     "underlying_ms_of_day:Int32:n,underlying_price:Float64:n,date:Int32:n,expiration:Int32:y,"
     "strike:Float64:y,right:Utf8:y"},
    {"TradeGreeksAllTick",
     "ms_of_day:Int32:n,sequence:Int32:n,ext_condition1:Int32:y,ext_condition2:Int32:y,"
     "ext_condition3:Int32:y,ext_condition4:Int32:y,condition:Int32:y,size:Int32:n,"
     "exchange:Int32:y,price:Float64:n,delta:Float64:n,theta:Float64:n,vega:Float64:n,"
     "rho:Float64:n,epsilon:Float64:n,lambda:Float64:n,gamma:Float64:n,vanna:Float64:n,"
     "charm:Float64:n,vomma:Float64:n,veta:Float64:n,vera:Float64:n,speed:Float64:n,"
     "zomma:Float64:n,color:Float64:n,ultima:Float64:n,d1:Float64:n,d2:Float64:n,"
     "dual_delta:Float64:n,dual_gamma:Float64:n,implied_volatility:Float64:n,"
     "iv_error:Float64:n,underlying_ms_of_day:Int32:n,underlying_price:Float64:n,date:Int32:n,"
     "expiration:Int32:y,strike:Float64:y,right:Utf8:y"},
    {"TradeGreeksFirstOrderTick",
     "ms_of_day:Int32:n,sequence:Int32:n,ext_condition1:Int32:y,ext_condition2:Int32:y,"
     "ext_condition3:Int32:y,ext_condition4:Int32:y,condition:Int32:y,size:Int32:n,"
     "exchange:Int32:y,price:Float64:n,delta:Float64:n,theta:Float64:n,vega:Float64:n,"
     "rho:Float64:n,epsilon:Float64:n,lambda:Float64:n,implied_volatility:Float64:n,"
     "iv_error:Float64:n,underlying_ms_of_day:Int32:n,underlying_price:Float64:n,date:Int32:n,"
     "expiration:Int32:y,strike:Float64:y,right:Utf8:y"},
    {"TradeGreeksSecondOrderTick",
     "ms_of_day:Int32:n,sequence:Int32:n,ext_condition1:Int32:y,ext_condition2:Int32:y,"
     "ext_condition3:Int32:y,ext_condition4:Int32:y,condition:Int32:y,size:Int32:n,"
     "exchange:Int32:y,price:Float64:n,gamma:Float64:n,vanna:Float64:n,charm:Float64:n,"
     "vomma:Float64:n,veta:Float64:n,implied_volatility:Float64:n,iv_error:Float64:n,"
     "underlying_ms_of_day:Int32:n,underlying_price:Float64:n,date:Int32:n,expiration:Int32:y,"
     "strike:Float64:y,right:Utf8:y"},
    {"TradeGreeksThirdOrderTick",
     "ms_of_day:Int32:n,sequence:Int32:n,ext_condition1:Int32:y,ext_condition2:Int32:y,"
     "ext_condition3:Int32:y,ext_condition4:Int32:y,condition:Int32:y,size:Int32:n,"
     "exchange:Int32:y,price:Float64:n,speed:Float64:n,zomma:Float64:n,color:Float64:n,"
     "ultima:Float64:n,implied_volatility:Float64:n,iv_error:Float64:n,"
     "underlying_ms_of_day:Int32:n,underlying_price:Float64:n,date:Int32:n,expiration:Int32:y,"
     "strike:Float64:y,right:Utf8:y"},
    {"TradeGreeksImpliedVolatilityTick",
     "ms_of_day:Int32:n,sequence:Int32:n,ext_condition1:Int32:y,ext_condition2:Int32:y,"
     "ext_condition3:Int32:y,ext_condition4:Int32:y,condition:Int32:y,size:Int32:n,"
     "exchange:Int32:y,price:Float64:n,implied_volatility:Float64:n,iv_error:Float64:n,"
     "underlying_ms_of_day:Int32:n,underlying_price:Float64:n,date:Int32:n,expiration:Int32:y,"
     "strike:Float64:y,right:Utf8:y"},
    {"OptionContract",
     "symbol:Utf8:n,expiration:Int32:n,strike:Float64:n,right:Utf8:n"},
    {"CalendarDay",
     "date:Int32:n,open_time:Int32:n,close_time:Int32:n,status:Utf8:n"},
};

}  // namespace

TEST(SchemaTable, EveryClassHasItsColumnsTypesAndNullFlags) {
    for (const auto& [name, expected] : kSchemas) {
        const auto schema = arrow_schema_for_qualname(name);
        ASSERT_TRUE(schema) << name;
        EXPECT_EQ(render(*schema), expected) << name;
    }
    EXPECT_EQ(std::size(kSchemas), 23u);
}

TEST(SchemaTable, EachCallMakesItsOwnSchema) {
    auto a = arrow_schema_for_qualname("QuoteTick");
    auto b = arrow_schema_for_qualname("QuoteTick");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    a.reset();
    EXPECT_EQ(b->size(), 13u);
    EXPECT_FALSE(arrow_schema_for_qualname("PriceTickListIter"));
}
