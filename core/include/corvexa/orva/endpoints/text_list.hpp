#pragma once
// The road of the one-column lists (symbols, dates, expirations, strikes): one permit
// held through the unary retry loop, each attempt reading one column of the answer's
// messages as texts in row order as they arrive. No sharding, no streaming.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvexa/orva/client.hpp"
#include "corvexa/orva/client/prepared_request.hpp"
#include "corvexa/orva/client/request.hpp"
#include "corvexa/orva/proto/response.hpp"
#include "corvexa/util/stop.hpp"
#include "corvexa/util/task.hpp"

namespace corvexa::orva::endpoints {

// `request` already in wire form (its argument rules passed). Announces and counts the
// request, then runs it under the call's one deadline (options.timeout, else the
// client's request timeout); latency is recorded for a successful request only. The
// client is borrowed and must outlive the operation.
util::Task<std::vector<std::string>> run_text_list(const MarketDataClient& client, PreparedRequest request,
                                                   std::string column, RequestOptions options);

namespace detail {

// The present values of a column in row order, read message by message as the answer
// arrives, so that no table of the whole answer is held and nothing is left to read once
// the last message is in: the first non-empty header list fixes the columns (a later
// different one is the header-drift error), and rows that came before it wait for it.
// Each message's rows are freed once read. A cell is read as decode::cell_text reads it;
// in a "date" column a timestamp cell is its Eastern calendar date, YYYYMMDD, like the
// date lists that answer with numbers or texts. A missing column gives an empty list.
class TextColumnReader {
public:
    explicit TextColumnReader(std::string_view column) : column_(column), dates_(column == "date") {}

    // One message's rows; `stop` is looked at every decode::kStopCheckRows rows.
    VoidResult take(proto::DataTable part, const util::Stop& stop);
    // The texts read; a column missing from an answer with rows is warned about here.
    std::vector<std::string> finish() &&;

private:
    VoidResult read(std::vector<proto::DataValueList>& rows, const util::Stop& stop);
    void read_cell(proto::DataValue& cell);

    std::string column_;
    bool dates_;
    std::vector<std::string> headers_;
    std::optional<std::size_t> at_;
    std::vector<proto::DataValueList> pending_;  // rows before the first header list
    std::size_t rows_ = 0;
    std::vector<std::string> texts_;
};

}  // namespace detail

}  // namespace corvexa::orva::endpoints
