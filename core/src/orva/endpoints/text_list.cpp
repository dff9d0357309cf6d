#include "corvexa/orva/endpoints/text_list.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "corvexa/headers.hpp"
#include "corvexa/observability/log.hpp"
#include "corvexa/orva/client/buffered.hpp"
#include "corvexa/orva/client/session_retry.hpp"
#include "corvexa/orva/decode/cell.hpp"
#include "corvexa/orva/decode/extract.hpp"
#include "corvexa/orva/endpoints/engine.hpp"
#include "corvexa/orva/retry/loops.hpp"
#include "corvexa/orva/stream/chunk.hpp"
#include "corvexa/orva/stream/collect_response_stream.hpp"

namespace corvexa::orva::endpoints {

namespace {

// Every message of the answer into one table: the first non-empty header list fixes the
// columns (a later different one is the header-drift error), rows appended in arrival
// order. Nothing partial is returned. `stop` ends it before the next chunk's decode.
asio::awaitable<Result<proto::DataTable>> collect_table(grpc::ServerStreaming call, util::Stop stop) {
    proto::DataTable table;
    std::optional<std::vector<std::string>> expected;
    std::size_t index = 0;
    auto accept = [&](proto::ResponseData chunk, std::size_t max) -> VoidResult {
        if (stop.requested()) return fail(util::cancelled_error());
        Result<proto::DataTable> part = stream::decode_chunk_checked(std::move(chunk), max, expected, index++);
        if (!part) return fail(std::move(part.error()));
        if (table.headers.empty()) table.headers = std::move(part->headers);
        for (proto::DataValueList& row : part->data_table) table.data_table.push_back(std::move(row));
        return {};
    };
    VoidResult drained = co_await stream::drain_response_stream(std::move(call), accept);
    if (!drained) co_return fail(std::move(drained.error()));
    co_return table;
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
    auto attempt = [&client, &request, &context](const auth::SessionSnapshot& snap) -> util::Task<proto::DataTable> {
        grpc::PooledChannel lease = client.channel();
        auto calling = request.open(lease.channel, client.build_query_info(std::string(snap.session_id.view())));
        auto opened = co_await std::move(calling);
        if (!opened) co_return fail(Error::from(std::move(opened.error())));
        auto collecting = collect_table(std::move(*opened), context.stop);
        co_return co_await std::move(collecting);
    };
    auto loop = retry::run_unary_retry_loop<proto::DataTable>(session_snapshot(client.session()),
                                                              session_refresh(client.session()),
                                                              client.config().retry, request.name(), attempt,
                                                              context.last_failure.get());
    Result<proto::DataTable> table = co_await std::move(loop);
    if (!table) co_return fail(std::move(table.error()));
    record_latency(request.name(), started);
    std::vector<std::string> texts = text_column(*table, column);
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

std::vector<std::string> text_column(const proto::DataTable& table, std::string_view column) {
    std::vector<std::optional<std::string>> cells = decode::extract_text_column(table, column);
    std::optional<std::size_t> at;
    if (column == "date") at = find_header(std::span<const std::string>(table.headers), column);
    std::vector<std::string> out;
    out.reserve(cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (cells[i]) {
            out.push_back(std::move(*cells[i]));
            continue;
        }
        if (!at || *at >= table.data_table[i].values.size()) continue;
        const auto* ts = std::get_if<proto::ZonedDateTime>(&table.data_table[i].values[*at].data_type);
        if (!ts) continue;
        const auto ms = static_cast<std::uint64_t>(ts->epoch_ms);
        if (ts->epoch_ms < 0 || ms >= decode::TIMESTAMP_LIMIT_MS) continue;
        out.push_back(fmt::format("{}", kvbe::time::timestamp_to_date(ms)));
    }
    return out;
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
