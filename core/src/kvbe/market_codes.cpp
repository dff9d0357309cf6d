#include "corvexa/kvbe/market_codes.hpp"

#include <cstddef>

#include "corvexa/gen/ticks.hpp"

namespace corvexa::kvbe::codes {
namespace {

struct TradeCondition {
    std::string_view name;
    std::string_view description;
    bool cancel;
    bool updates_volume;
};

struct QuoteCondition {
    std::string_view name;
    std::string_view description;
    bool firm;
    bool halted;
};

struct Exchange {
    std::string_view name;
    std::string_view symbol;
};

// clang-format off
// Trade conditions: name, description, cancels an earlier report, counts toward volume.
constexpr TradeCondition kTradeConditions[] = {
    {"REGULAR", "Regular Trade", false, true},  // 0
    {"FORMT", "Trade reported in the late-reporting (Form T) window outside regular market hours.", false, true},  // 1
    {"OUTOFSEQ", "Trade reported out of its time sequence.", false, true},  // 2
    {"AVGPRC", "Trade executed at an average price over a series of executions.", false, true},  // 3
    {"AVGPRC_NASDAQ", "Average-price trade reported by the over-the-counter trade reporting facility.", false, true},  // 4
    {"OPENREPORTLATE", "Opening trade reported late.", false, true},  // 5
    {"OPENREPORTOUTOFSEQ", "Opening trade reported late and out of sequence.", false, true},  // 6
    {"OPENREPORTINSEQ", "Opening trade reported late but in sequence.", false, true},  // 7
    {"PRIORREFERENCEPRICE", "Trade executed at a price agreed on a prior reference point in time.", false, true},  // 8
    {"NEXTDAYSALE", "Trade that settles on the next business day.", false, true},  // 9
    {"BUNCHED", "Several orders executed together and reported as one trade.", false, true},  // 10
    {"CASHSALE", "Trade that settles in cash on the trade date.", false, true},  // 11
    {"SELLER", "Seller's option trade with a settlement period chosen by the seller.", false, true},  // 12
    {"SOLDLAST", "Trade reported late but in sequence, so it may set the last price.", false, true},  // 13
    {"RULE127", "Trade executed under the exchange's rule 127 block procedure.", false, true},  // 14
    {"BUNCHEDSOLD", "Bunched trade reported late.", false, true},  // 15
    {"NONBOARDLOT", "Trade in a quantity other than a regular board lot.", false, true},  // 16
    {"POSIT", "Trade matched on a crossing network.", false, true},  // 17
    {"AUTOEXECUTION", "Trade executed automatically by an exchange's execution system.", false, true},  // 18
    {"HALT", "Temporary halt in trading in a particular security for one or more participants.", false, false},  // 19
    {"DELAYED", "Opening of trading delayed.", false, true},  // 20
    {"REOPEN", "Trading reopened after a halt.", false, true},  // 21
    {"ACQUISITION", "Trade made as part of an acquisition of securities.", false, true},  // 22
    {"CASHMARKET", "Trade in the cash market.", false, true},  // 23
    {"NEXTDAYMARKET", "Trade for next-day market settlement.", false, true},  // 24
    {"BURSTBASKET", "Trade that is part of a burst basket execution.", false, true},  // 25
    {"OPENDETAIL", "Detail of an opening trade.", false, false},  // 26
    {"INTRADETAIL", "Detail of an intraday trade.", false, false},  // 27
    {"BASKETONCLOSE", "Basket trade executed at the close.", false, true},  // 28
    {"RULE155", "Trade executed under the exchange's rule 155 procedure.", false, true},  // 29
    {"DISTRIBUTION", "Trade made as part of a distribution of securities.", false, true},  // 30
    {"SPLIT", "Trade that is one part of a split trade.", false, true},  // 31
    {"REGULARSETTLE", "RegularSettle", false, true},  // 32
    {"CUSTOMBASKETCROSS", "Trade that is part of a custom basket cross.", false, true},  // 33
    {"ADJTERMS", "Trade in a contract whose terms have been adjusted.", false, true},  // 34
    {"SPREAD", "Trade that is one leg of a spread.", false, true},  // 35
    {"STRADDLE", "Trade that is one leg of a straddle.", false, true},  // 36
    {"BUYWRITE", "Trade that is part of a buy-write (stock bought together with a call written against it).", false, true},  // 37
    {"COMBO", "Trade that is one leg of a combination order.", false, true},  // 38
    {"STPD", "Trade executed at a price guaranteed by a specialist (stopped stock).", false, true},  // 39
    {"CANC", "Cancel a previously reported trade - it will not be the first or last trade record. note: If the most recent report is Out of seq, SoldLast, or a type that does not qualify to set the last, that report can be considered in processing the cancel.", true, false},  // 40
    {"CANCLAST", "Cancel the most recent trade report that is qualified to set the last.", true, false},  // 41
    {"CANCOPEN", "Cancel the opening trade report.", true, false},  // 42
    {"CANCONLY", "Cancel the only trade report. There is only one trade report, cancel it.", true, false},  // 43
    {"CANCSTPD", "Cancel the trade report that has the condition STPD.", true, false},  // 44
    {"MATCHCROSS", "Trade executed in a matching cross.", false, true},  // 45
    {"FASTMARKET", "Trade executed while the market was declared fast.", false, true},  // 46
    {"NOMINAL", "Nominal price, not an actual trade.", false, true},  // 47
    {"CABINET", "Cabinet trade in a far out-of-the-money option at a minimal price.", false, false},  // 48
    {"BLANKPRICE", "Trade reported without a price.", false, false},  // 49
    {"NOTSPECIFIED", "Trade whose condition was not specified.", false, false},  // 50
    {"MCOFFICIALCLOSE", "Official closing price published by the market centre.", false, false},  // 51
    {"SPECIALTERMS", "Trade executed under special terms.", false, true},  // 52
    {"CONTINGENTORDER", "Trade that depends on the execution of a related order.", false, true},  // 53
    {"INTERNALCROSS", "Cross executed internally by a broker-dealer.", false, true},  // 54
    {"STOPPEDREGULAR", "Stopped trade reported as regular.", false, true},  // 55
    {"STOPPEDSOLDLAST", "Stopped trade reported as sold last.", false, false},  // 56
    {"STOPPEDOUTOFSEQ", "Stopped trade reported out of sequence.", false, false},  // 57
    {"BASIS", "Trade linked to a basis of related instruments.", false, true},  // 58
    {"VWAP", "Trade executed at the volume-weighted average price.", false, true},  // 59
    {"SPECIALSESSION", "Trade executed in a special trading session.", false, true},  // 60
    {"PRICEVOLUMEADJ", "Adjustment of an earlier trade's price or volume.", false, false},  // 61
    {"OPENREPORT", "Opening report for the session.", false, true},  // 62
    {"MARKETONCLOSE", "Trade executed at the market close.", false, true},  // 63
    {"SETTLEPRICE", "Settlement Price", false, false},  // 64
    {"OUTOFSEQPREMKT", "Out-of-sequence trade reported before the market opened.", false, true},  // 65
    {"MCOFFICIALOPEN", "Official opening price published by the market centre.", false, false},  // 66
    {"FUTURESSPREAD", "Trade in a futures spread.", false, true},  // 67
    {"OPENRANGE", "Opening price range.", false, false},  // 68
    {"CLOSERANGE", "Closing price range.", false, false},  // 69
    {"NOMINALCABINET", "Nominal Cabinet", false, false},  // 70
    {"CHANGINGTRANS", "Trade in a changing transaction.", false, true},  // 71
    {"CHANGINGTRANSCAB", "Cabinet trade in a changing transaction.", false, false},  // 72
    {"NOMINALUPDATE", "Update of a nominal price.", false, false},  // 73
    {"PITSETTLEMENT", "Settlement price set in the trading pit.", false, false},  // 74
    {"BLOCKTRADE", "Large block trade negotiated off the order book.", false, true},  // 75
    {"EXGFORPHYSICAL", "Exchange of futures for the physical commodity.", false, true},  // 76
    {"VOLUMEADJUSTMENT", "Adjustment of the reported volume.", false, true},  // 77
    {"VOLATILITYTRADE", "Trade in volatility rather than price.", false, true},  // 78
    {"YELLOWFLAG", "Trade flagged for attention by the market centre.", false, true},  // 79
    {"FLOORPRICE", "Floor price.", false, true},  // 80
    {"OFFICIALPRICE", "Official price published by the market centre.", false, true},  // 81
    {"UNOFFICIALPRICE", "Unofficial price.", false, true},  // 82
    {"MIDBIDASKPRICE", "Price at the midpoint between bid and ask.", false, true},  // 83
    {"ENDSESSIONHIGH", "High of the session at its end.", false, false},  // 84
    {"ENDSESSIONLOW", "Low of the session at its end.", false, false},  // 85
    {"BACKWARDATION", "Market in backwardation: near-term price above the deferred price.", false, true},  // 86
    {"CONTANGO", "Market in contango: deferred price above the near-term price.", false, true},  // 87
    {"HOLIDAY", "In Development", false, true},  // 88
    {"PREOPENING", "Trade made in the pre-opening session.", false, true},  // 89
    {"POSTFULL", "", false, false},  // 90
    {"POSTRESTRICTED", "", false, false},  // 91
    {"CLOSINGAUCTION", "", false, false},  // 92
    {"BATCH", "", false, false},  // 93
    {"TRADING", "", false, false},  // 94
    {"INTERMARKETSWEEP", "Intermarket sweep order executed against several market centres at once.", false, true},  // 95
    {"DERIVATIVE", "Trade priced in relation to a derivative.", false, true},  // 96
    {"REOPENING", "Trade at the reopening after a halt.", false, true},  // 97
    {"CLOSING", "Trade in the closing session.", false, true},  // 98
    {"CAPELECTION", "Trade for which the capital-gains election was made.", false, true},  // 99
    {"SPOTSETTLEMENT", "", false, true},  // 100
    {"BASISHIGH", "", false, true},  // 101
    {"BASISLOW", "", false, true},  // 102
    {"YIELD", "Trade reported as a yield.", false, false},  // 103
    {"PRICEVARIATION", "", false, false},  // 104
    {"CONTINGENTTRADEFORMERLYSTOCKOPTION", "Trade that is part of a contingent trade, formerly a stock-option trade.", false, true},  // 105
    {"STOPPEDIM", "Stopped trade at an intermarket price.", false, true},  // 106
    {"BENCHMARK", "", false, false},  // 107
    {"TRADETHRUEXEMPT", "Trade exempt from trade-through rules.", false, false},  // 108
    {"IMPLIED", "Implied trade derived from related instruments.", false, true},  // 109
    {"OTC", "", false, false},  // 110
    {"MKTSUPERVISION", "", false, false},  // 111
    {"RESERVED_77", "", false, false},  // 112
    {"RESERVED_91", "", false, false},  // 113
    {"CONTINGENTUTP", "", false, false},  // 114
    {"ODDLOT", "This indicates any trade with size between 1-99.", false, true},  // 115
    {"RESERVED_89", "", false, false},  // 116
    {"CORRECTEDCSLAST", "Correction of the last trade of the consolidated session.", false, false},  // 117
    {"OPRAEXTHOURS", "Option trade reported in extended hours.", false, false},  // 118
    {"RESERVED_78", "", false, false},  // 119
    {"RESERVED_81", "", false, false},  // 120
    {"RESERVED_84", "", false, false},  // 121
    {"RESERVED_878", "", false, false},  // 122
    {"RESERVED_90", "", false, false},  // 123
    {"QUALIFIEDCONTINGENTTRADE", "Contingent trade that qualifies for the exemption from trade-through rules.", false, true},  // 124
    {"SINGLELEGAUCTIONNONISO", "Single-leg auction trade not marked as an intermarket sweep order.", false, true},  // 125
    {"SINGLELEGAUCTIONISO", "Single-leg auction trade marked as an intermarket sweep order.", false, true},  // 126
    {"SINGLELEGCROSSNONISO", "Single-leg cross not marked as an intermarket sweep order.", false, true},  // 127
    {"SINGLELEGCROSSISO", "Single-leg cross marked as an intermarket sweep order.", false, true},  // 128
    {"SINGLELEGFLOORTRADE", "Single-leg trade executed on the trading floor.", false, true},  // 129
    {"MULTILEGAUTOELECTRONICTRADE", "Multi-leg trade executed automatically by an electronic system.", false, true},  // 130
    {"MULTILEGAUCTION", "Multi-leg trade executed in an auction.", false, true},  // 131
    {"MULTILEGCROSS", "Multi-leg trade executed as a cross.", false, true},  // 132
    {"MULTILEGFLOORTRADE", "Multi-leg trade executed on the trading floor.", false, true},  // 133
    {"MULTILEGAUTOELECTRADEAGAINSTSINGLELEG", "Multi-leg trade executed electronically against single-leg orders.", false, true},  // 134
    {"STOCKOPTIONSAUCTION", "Stock-option trade executed in an auction.", false, true},  // 135
    {"MULTILEGAUCTIONAGAINSTSINGLELEG", "Multi-leg auction trade executed against single-leg orders.", false, true},  // 136
    {"MULTILEGFLOORTRADEAGAINSTSINGLELEG", "Multi-leg floor trade executed against single-leg orders.", false, true},  // 137
    {"STOCKOPTIONSAUTOELECTRADE", "Stock-option trade executed automatically by an electronic system.", false, true},  // 138
    {"STOCKOPTIONSCROSS", "Stock-option trade executed as a cross.", false, true},  // 139
    {"STOCKOPTIONSFLOORTRADE", "Stock-option trade executed on the trading floor.", false, true},  // 140
    {"STOCKOPTIONSAUTOELECTRADEAGAINSTSINGLELEG", "Stock-option trade executed electronically against single-leg orders.", false, true},  // 141
    {"STOCKOPTIONSAUCTIONAGAINSTSINGLELEG", "Stock-option auction trade executed against single-leg orders.", false, true},  // 142
    {"STOCKOPTIONSFLOORTRADEAGAINSTSINGLELEG", "Stock-option floor trade executed against single-leg orders.", false, true},  // 143
    {"MULTILEGFLOORTRADEOFPROPRIETARYPRODUCTS", "Multi-leg floor trade in proprietary products.", false, true},  // 144
    {"BIDAGGRESSOR", "Trade initiated by the buyer, who lifted the offer.", false, true},  // 145
    {"ASKAGGRESSOR", "Trade initiated by the seller, who hit the bid.", false, true},  // 146
    {"MULTILATERALCOMPRESSIONTRADEOFPROPRIETARYDATAPRODUCTS", "Multilateral compression trade in proprietary data products.", false, true},  // 147
    {"EXTENDEDHOURSTRADE", "Transaction represents a trade that was executed outside of regular market hours.", false, true},  // 148
};

// Quote conditions: name, description, firm, halted.
constexpr QuoteCondition kQuoteConditions[] = {
    {"REGULAR", "Regular two-sided quote", true, false},  // 0
    {"BID_ASK_AUTO_EXEC", "Bid/Ask automatically executable", true, false},  // 1
    {"ROTATION", "Market rotation (opening/closing)", false, false},  // 2
    {"SPECIALIST_ASK", "Specialist ask side only", true, false},  // 3
    {"SPECIALIST_BID", "Specialist bid side only", true, false},  // 4
    {"LOCKED", "Bid equals ask across markets", true, false},  // 5
    {"FAST_MARKET", "Fast market -- quotes may not reflect current state", false, false},  // 6
    {"SPECIALIST_BID_ASK", "Specialist bid and ask", true, false},  // 7
    {"ONE_SIDE", "One-sided quote (bid or ask only)", true, false},  // 8
    {"OPENING_QUOTE", "Opening quote for the trading session", false, false},  // 9
    {"CLOSING_QUOTE", "Closing quote for the trading session", false, false},  // 10
    {"MARKET_MAKER_CLOSED", "Market maker has closed their quote", false, false},  // 11
    {"DEPTH_ON_ASK", "Depth indicated on the ask side", true, false},  // 12
    {"DEPTH_ON_BID", "Depth indicated on the bid side", true, false},  // 13
    {"DEPTH_ON_BID_ASK", "Depth indicated on both bid and ask sides", true, false},  // 14
    {"TIER_3", "Tier 3 quote (OTC Bulletin Board)", true, false},  // 15
    {"CROSSED", "Bid exceeds ask across markets", true, false},  // 16
    {"HALTED", "Trading halted", false, true},  // 17
    {"OPERATIONAL_HALT", "Halt due to operational issues at the exchange", false, true},  // 18
    {"NEWS_OUT", "Halted -- news has been released", false, true},  // 19
    {"NEWS_PENDING", "Halted -- news is pending", false, true},  // 20
    {"NON_FIRM", "Quote is non-firm (indicative only)", false, false},  // 21
    {"DUE_TO_RELATED", "Halted due to related security", false, true},  // 22
    {"RESUME", "Trading has resumed", false, false},  // 23
    {"NO_MARKET_MAKERS", "No market makers in the security", false, true},  // 24
    {"ORDER_IMBALANCE", "Halted due to order imbalance", false, true},  // 25
    {"ORDER_INFLUX", "Halted due to large influx of orders", false, true},  // 26
    {"INDICATED", "Halted -- indicated price only", false, true},  // 27
    {"PRE_OPEN", "Pre-open period before regular trading", false, false},  // 28
    {"IN_VIEW_OF_COMMON", "Halted in view of common stock trading", false, true},  // 29
    {"RELATED_NEWS_PENDING", "Halted -- news pending on a related security", false, true},  // 30
    {"RELATED_NEWS_OUT", "Halted -- news released on a related security", false, true},  // 31
    {"ADDITIONAL_INFO", "Halted -- additional information requested by exchange", false, true},  // 32
    {"RELATED_ADD_INFO", "Halted -- additional information requested for related security", false, true},  // 33
    {"NO_OPEN_RESUME", "Halted -- no open/no resume", false, true},  // 34
    {"DELETED", "Quote has been deleted", false, true},  // 35
    {"REGULATORY_HALT", "Regulatory halt imposed", false, true},  // 36
    {"SEC_SUSPENSION", "SEC trading suspension", false, true},  // 37
    {"NON_COMLIANCE", "Non-compliance with listing requirements", false, true},  // 38
    {"FILINGS_NOT_CURRENT", "Issuer filings not current", false, true},  // 39
    {"CATS_HALTED", "CATS halted", false, true},  // 40
    {"CATS", "CATS session", false, false},  // 41
    {"EX_DIV_OR_SPLIT", "Ex-dividend or ex-split", true, false},  // 42
    {"UNASSIGNED", "Unassigned condition code", false, false},  // 43
    {"INSIDE_OPEN", "Inside market is open", false, false},  // 44
    {"INSIDE_CLOSED", "Inside market is closed", false, false},  // 45
    {"OFFER_WANTED", "Offer wanted -- seeking sellers", false, false},  // 46
    {"BID_WANTED", "Bid wanted -- seeking buyers", false, false},  // 47
    {"CASH", "Cash-only settlement", true, false},  // 48
    {"INACTIVE", "Inactive security or market", true, false},  // 49
    {"NATIONAL_BBO", "National best bid and offer", true, false},  // 50
    {"NOMINAL", "Nominal (calculated) quote", true, false},  // 51
    {"CABINET", "Cabinet trade quote (deep OTM options)", true, false},  // 52
    {"NOMINAL_CABINET", "Nominal cabinet quote", true, false},  // 53
    {"BLANK_PRICE", "Blank price -- no quote available", true, false},  // 54
    {"SLOW_BID_ASK", "Slow quote on both bid and ask sides", false, false},  // 55
    {"SLOW_LIST", "Slow quote due to LRP or gap condition", true, false},  // 56
    {"SLOW_BID", "Slow quote on the bid side", false, false},  // 57
    {"SLOW_ASK", "Slow quote on the ask side", false, false},  // 58
    {"BID_OFFER_WANTED", "Both bid and offer wanted", false, false},  // 59
    {"SUBPENNY", "Sub-penny trading increment", false, false},  // 60
    {"NON_BBO", "Non-BBO quote (not best bid/offer)", false, false},  // 61
    {"SPECIAL_OPEN", "Special opening quote", false, false},  // 62
    {"BENCHMARK", "Benchmark quote", false, false},  // 63
    {"IMPLIED", "Implied quote (derived from related instruments)", false, false},  // 64
    {"EXCHANGE_BEST", "Exchange best bid/offer", false, false},  // 65
    {"MKT_WIDE_HALT_1", "Market-wide circuit breaker halt -- Level 1", false, true},  // 66
    {"MKT_WIDE_HALT_2", "Market-wide circuit breaker halt -- Level 2", false, true},  // 67
    {"MKT_WIDE_HALT_3", "Market-wide circuit breaker halt -- Level 3", false, true},  // 68
    {"ON_DEMAND_AUCTION", "On-demand auction", false, false},  // 69
    {"NON_FIRM_BID", "Bid side is non-firm (indicative only)", false, false},  // 70
    {"NON_FIRM_ASK", "Ask side is non-firm (indicative only)", false, false},  // 71
    {"RETAIL_BID", "Retail interest on bid side", false, false},  // 72
    {"RETAIL_ASK", "Retail interest on ask side", false, false},  // 73
    {"RETAIL_QTE", "Retail interest on both sides", false, false},  // 74
};

// Exchanges: name, symbol. Rows 74 and 76 are unassigned.
constexpr Exchange kExchanges[] = {
    {"Composite", "COMP"},  // 0
    {"NasdaqExchange", "NQEX"},  // 1
    {"NasdaqAlternativeDisplayFacility", "NQAD"},  // 2
    {"NewYorkStockExchange", "NYSE"},  // 3
    {"AmericanStockExchange", "AMEX"},  // 4
    {"ChicagoBoardOptionsExchange", "CBOE"},  // 5
    {"InternationalSecuritiesExchange", "ISEX"},  // 6
    {"NYSEARCA(Pacific)", "PACF"},  // 7
    {"NationalStockExchange(Cincinnati)", "CINC"},  // 8
    {"PhiladelphiaStockExchange", "PHIL"},  // 9
    {"OptionsPricingReportingAuthority", "OPRA"},  // 10
    {"BostonStock/OptionsExchange", "BOST"},  // 11
    {"NasdaqGlobal+SelectMarket(NMS)", "NQNM"},  // 12
    {"NasdaqCapitalMarket(SmallCap)", "NQSC"},  // 13
    {"NasdaqBulletinBoard", "NQBB"},  // 14
    {"NasdaqOTC", "NQPK"},  // 15
    {"NasdaqIndexes(GIDS)", "NQIX"},  // 16
    {"ChicagoStockExchange", "CHIC"},  // 17
    {"TorontoStockExchange", "TSE"},  // 18
    {"CanadianVentureExchange", "CDNX"},  // 19
    {"ChicageMercantileExchange", "CME"},  // 20
    {"NewYorkBoardofTrade", "NYBT"},  // 21
    {"ISEMercury", "MRCY"},  // 22
    {"COMEX(divisionofNYMEX)", "COMX"},  // 23
    {"ChicagoBoardofTrade", "CBOT"},  // 24
    {"NewYorkMercantileExchange", "NYMX"},  // 25
    {"KansasCityBoardofTrade", "KCBT"},  // 26
    {"MinneapolisGrainExchange", "MGEX"},  // 27
    {"NYSE/ARCABonds", "NYBO"},  // 28
    {"NasdaqBasic", "NQBS"},  // 29
    {"DowJonesIndices", "DOWJ"},  // 30
    {"ISEGemini", "GEMI"},  // 31
    {"SingaporeInternationalMonetaryExchange", "SIMX"},  // 32
    {"LondonStockExchange", "FTSE"},  // 33
    {"Eurex", "EURX"},  // 34
    {"ImpliedPrice", "IMPL"},  // 35
    {"DataTransmissionNetwork", "DTN"},  // 36
    {"LondonMetalsExchangeMatchedTrades", "LMT"},  // 37
    {"LondonMetalsExchange", "LME"},  // 38
    {"IntercontinentalExchange(IPE)", "IPEX"},  // 39
    {"NasdaqMutualFunds(MFDS)", "NQMF"},  // 40
    {"COMEXClearport", "fcec"},  // 41
    {"CBOEC2OptionExchange", "C2"},  // 42
    {"MiamiExchange", "MIAX"},  // 43
    {"NYMEXClearport", "CLRP"},  // 44
    {"Barclays", "BARK"},  // 45
    {"MiamiEmeraldOptionsExchange", "EMLD"},  // 46
    {"NASDAQBoston", "NQBX"},  // 47
    {"HotSpotEurexUS", "HOTS"},  // 48
    {"EurexUS", "EUUS"},  // 49
    {"EurexEU", "EUEU"},  // 50
    {"EuronextCommodities", "ENCM"},  // 51
    {"EuronextIndexDerivatives", "ENID"},  // 52
    {"EuronextInterestRates", "ENIR"},  // 53
    {"CBOEFuturesExchange", "CFE"},  // 54
    {"PhiladelphiaBoardofTrade", "PBOT"},  // 55
    {"FCME", "CMEFloor"},  // 56
    {"FINRA/NASDAQTradeReportingFacility", "NQNX"},  // 57
    {"BSETradeReportingFacility", "BTRF"},  // 58
    {"NYSETradeReportingFacility", "NTRF"},  // 59
    {"BATSTrading", "BATS"},  // 60
    {"CBOTFloor", "FCBT"},  // 61
    {"PinkSheets", "PINK"},  // 62
    {"BATSYExchange", "BATY"},  // 63
    {"DirectEdgeA", "EDGE"},  // 64
    {"DirectEdgeX", "EDGX"},  // 65
    {"RussellIndexes", "RUSL"},  // 66
    {"CMEIndexes", "CMEX"},  // 67
    {"InvestorsExchange", "IEX"},  // 68
    {"MiamiPearlOptionsExchange", "PERL"},  // 69
    {"LondonStockExchange", "LSE"},  // 70
    {"NYSEGlobalIndexFeed", "GIF"},  // 71
    {"TSXIndexes", "TSIX"},  // 72
    {"MembersExchange", "MEMX"},  // 73
    {"EMPTY", "EMPT"},  // 74
    {"LongTermStockExchange", "LTSE"},  // 75
    {"EMPTY", "EMPT"},  // 76
    {"24XNationalExchange", "24X"},  // 77
};
// clang-format on

static_assert(std::size(kTradeConditions) == 149 && std::size(kQuoteConditions) == 75 && std::size(kExchanges) == 78);

constexpr std::string_view kUnknown = "UNKNOWN";

// The column `member` of row `code`, or `fallback`: the code is compared as unsigned, so
// negative codes fall outside.
template <class Row, std::size_t N, class T>
T column(const Row (&table)[N], std::int32_t code, T Row::* member, T fallback) noexcept {
    const auto i = static_cast<std::uint32_t>(code);
    return i < N ? table[i].*member : fallback;
}

}  // namespace

std::string_view condition_name(std::int32_t code) noexcept {
    return column(kTradeConditions, code, &TradeCondition::name, kUnknown);
}
std::string_view condition_description(std::int32_t code) noexcept {
    return column(kTradeConditions, code, &TradeCondition::description, std::string_view());
}
bool is_cancel(std::int32_t code) noexcept { return column(kTradeConditions, code, &TradeCondition::cancel, false); }
bool updates_volume(std::int32_t code) noexcept {
    return column(kTradeConditions, code, &TradeCondition::updates_volume, false);
}

std::string_view quote_condition_name(std::int32_t code) noexcept {
    return column(kQuoteConditions, code, &QuoteCondition::name, kUnknown);
}
std::string_view quote_condition_description(std::int32_t code) noexcept {
    return column(kQuoteConditions, code, &QuoteCondition::description, std::string_view());
}
bool is_firm(std::int32_t code) noexcept { return column(kQuoteConditions, code, &QuoteCondition::firm, false); }
bool is_halted(std::int32_t code) noexcept { return column(kQuoteConditions, code, &QuoteCondition::halted, false); }

std::string_view exchange_name(std::int32_t code) noexcept {
    return column(kExchanges, code, &Exchange::name, kUnknown);
}
std::string_view exchange_symbol(std::int32_t code) noexcept {
    return column(kExchanges, code, &Exchange::symbol, kUnknown);
}

std::string_view calendar_status_name(std::int32_t code) noexcept {
    const auto i = static_cast<std::uint32_t>(code);
    return i < kDayTypeWords.size() ? kDayTypeWords[i] : kUnknown;
}

}  // namespace corvexa::kvbe::codes
