#pragma once
// The road of the one-column lists (symbols, dates, expirations, strikes): one permit
// held through the unary retry loop, each attempt gathering the whole answer into one
// table, then one column read as texts in row order. No sharding, no streaming.
#include <string>
#include <string_view>
#include <vector>

#include "corvexa/orva/client.hpp"
#include "corvexa/orva/client/prepared_request.hpp"
#include "corvexa/orva/client/request.hpp"
#include "corvexa/orva/proto/response.hpp"
#include "corvexa/util/task.hpp"

namespace corvexa::orva::endpoints {

// `request` already in wire form (its argument rules passed). Announces and counts the
// request, then runs it under the call's one deadline (options.timeout, else the
// client's request timeout); latency is recorded for a successful request only. The
// client is borrowed and must outlive the operation.
util::Task<std::vector<std::string>> run_text_list(const MarketDataClient& client, PreparedRequest request,
                                                   std::string column, RequestOptions options);

// The present values of `column` in row order (see decode::extract_text_column); in a
// "date" column a timestamp cell is its Eastern calendar date, YYYYMMDD, like the date
// lists that answer with numbers or texts. A missing column gives an empty list. A text
// list reads each message of its answer this way as it arrives.
std::vector<std::string> text_column(proto::DataTable table, std::string_view column);

}  // namespace corvexa::orva::endpoints
