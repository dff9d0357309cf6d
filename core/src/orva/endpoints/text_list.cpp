#include "corvexa/orva/endpoints/text_list.hpp"

#include <fmt/format.h>

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "corvexa/headers.hpp"
#include "corvexa/observability/log.hpp"
#include "corvexa/orva/client/buffered.hpp"
#include "corvexa/orva/client/session_retry.hpp"
#include "corvexa/orva/decode/cell.hpp"
#include "corvexa/orva/decode/extract.hpp"
#include "corvexa/orva/decode/stop.hpp"
#include "corvexa/orva/endpoints/engine.hpp"
#include "corvexa/orva/retry/loops.hpp"
#include "corvexa/orva/stream/chunk.hpp"
#include "corvexa/orva/stream/collect_response_stream.hpp"
#include "corvexa/util/cancelled.hpp"

namespace corvexa::orva::endpoints {

VoidResult detail::TextColumnReader::take(proto::DataTable part, const util::Stop& stop) {
    rows_ += part.data_table.size();
    if (headers_.empty() && !part.headers.empty()) {
        headers_ = std::move(part.headers);
        at_ = find_header(std::span<const std::string>(headers_), column_);
        if (VoidResult early = read(pending_, stop); !early) return early;
        pending_ = {};
    }
    if (headers_.empty()) {
        for (proto::DataValueList& row : part.data_table) pending_.push_back(std::move(row));
        return {};
    }
    return read(part.data_table, stop);
}

std::vector<std::string> detail::TextColumnReader::finish() && {
    if (!at_) decode::warn_missing_column(headers_, column_, "Text", rows_);
    return std::move(texts_);
}

VoidResult detail::TextColumnReader::read(std::vector<proto::DataValueList>& rows, const util::Stop& stop) {
    if (!at_) return {};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i % decode::kStopCheckRows == 0 && stop.requested()) return fail(util::cancelled_error());
        if (*at_ < rows[i].values.size()) read_cell(rows[i].values[*at_]);
    }
    return {};
}

// A Text cell is moved, not copied.
void detail::TextColumnReader::read_cell(proto::DataValue& cell) {
    if (auto* s = std::get_if<std::string>(&cell.data_type)) {
        texts_.push_back(std::move(*s));
        return;
    }
    if (std::optional<std::string> text = decode::cell_text(cell, column_)) {
        texts_.push_back(std::move(*text));
        return;
    }
    const auto* ts = dates_ ? std::get_if<proto::ZonedDateTime>(&cell.data_type) : nullptr;
    if (!ts) return;
    const auto ms = static_cast<std::uint64_t>(ts->epoch_ms);
    if (ts->epoch_ms < 0 || ms >= decode::TIMESTAMP_LIMIT_MS) return;
    texts_.push_back(fmt::format("{}", kvbe::time::timestamp_to_date(ms)));
}

namespace {

// Every message of the answer read into the column's texts, in arrival order. Nothing
// partial is returned. `stop` ends it before the next chunk's decode and within a
// message's rows.
asio::awaitable<Result<std::vector<std::string>>> collect_texts(grpc::ServerStreaming call, std::string_view column,
                                                                util::Stop stop) {
    detail::TextColumnReader reader(column);
    std::optional<std::vector<std::string>> expected;
    std::size_t index = 0;
    auto accept = [&](proto::ResponseData chunk, std::size_t max) -> VoidResult {
        if (stop.requested()) return fail(util::cancelled_error());
        Result<proto::DataTable> part = stream::decode_chunk_checked(std::move(chunk), max, expected, index++);
        if (!part) return fail(std::move(part.error()));
        return reader.take(std::move(*part), stop);
    };
    VoidResult drained = co_await stream::drain_response_stream(std::move(call), accept);
    if (!drained) co_return fail(std::move(drained.error()));
    co_return std::move(reader).finish();
}

util::Task<std::vector<std::string>> text_list_body(const MarketDataClient& client, PreparedRequest request,
                                                    std::string column, RequestContext context) {
    log::debug(kEndpointsLogTarget, "gRPC request", {{"endpoint", std::string(request.name())}});
    count_request(request.name());
    const auto started = RequestClock::now();
    auto acquiring = client.acquire_request_permit(context.scope);
    Result<RequestPermit> permit = co_await std::move(acquiring);
    if (!permit) co_return fail(std::move(permit.error()));
    // `attempt` lives in this frame, which awaits every call the loop makes of it.
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines)
    auto attempt = [&client, &request, &context,
                    &column](const auth::SessionSnapshot& snap) -> util::Task<std::vector<std::string>> {
        grpc::PooledChannel lease = client.channel();
        auto calling = request.open(lease.channel, client.build_query_info(std::string(snap.session_id.view())));
        auto opened = co_await std::move(calling);
        if (!opened) co_return fail(Error::from(std::move(opened.error())));
        auto collecting = collect_texts(std::move(*opened), column, context.stop);
        co_return co_await std::move(collecting);
    };
    auto loop = retry::run_unary_retry_loop<std::vector<std::string>>(session_snapshot(client.session()),
                                                              session_refresh(client.session()),
                                                              client.config().retry, request.name(), attempt,
                                                              context.last_failure.get());
    Result<std::vector<std::string>> texts = co_await std::move(loop);
    if (!texts) co_return fail(std::move(texts.error()));
    record_latency(request.name(), started);
    permit->reset();
    co_return texts;
}

}  // namespace

util::Task<std::vector<std::string>> run_text_list(const MarketDataClient& client, PreparedRequest request,
                                                   std::string column, RequestOptions options) {
    const std::optional<Duration> deadline = client.request_deadline(options.timeout);
    auto failures = std::make_shared<retry::LastFailure>();
    options.context.last_failure = failures;
    auto body = text_list_body(client, std::move(request), std::move(column), std::move(options.context));
    auto bounded = run_with_optional_deadline(deadline, std::move(body), std::move(failures));
    co_return co_await std::move(bounded);
}

Result<PreparedRequest> AnyEndpointBuilder::prepare_texts() && {
    if (!query_.has_value()) return fail(Error::config_internal("no endpoint has this builder's constructor"));
    if (spec_->column.empty())
        return fail(Error::config_internal(fmt::format("endpoint {} answers with rows, not a column", spec_->endpoint)));
    const QueryLayout& layout = query_.layout();
    if (VoidResult dates = layout.check_dates(spec_->checked_dates, query_.get()); !dates)
        return fail(std::move(dates.error()));
    if (VoidResult split = layout.split_symbols(query_.get(), spec_->symbols); !split)
        return fail(std::move(split.error()));
    if (VoidResult wire = layout.to_wire_form(query_.get()); !wire) return fail(std::move(wire.error()));
    return PreparedRequest(*desc_, std::move(query_));
}

util::Task<std::vector<std::string>> AnyEndpointBuilder::run_texts(AnyEndpointBuilder self, RequestContext context) {
    const MarketDataClient& client = *self.client_;
    RequestOptions options{self.deadline_, std::move(context)};
    std::string column(self.text_column());
    Result<PreparedRequest> ready = std::move(self).prepare_texts();
    if (!ready) co_return fail(std::move(ready.error()));
    auto running = run_text_list(client, std::move(*ready), std::move(column), std::move(options));
    co_return co_await std::move(running);
}

}  // namespace corvexa::orva::endpoints
