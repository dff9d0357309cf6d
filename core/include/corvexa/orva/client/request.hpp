#pragma once
// The generic request operations every endpoint runs on: a buffered pull returning all
// rows, and a streamed pull handing chunks to a handler. Each plans the pull (one stream
// or bands), takes its permits, retries its attempts and runs under the request's one
// deadline. The endpoint body validates its dates and puts its parameters in wire form
// before calling; the request is counted in corvexa.grpc.requests here.
//
// The operations depend on the row type only: the query travels as a PreparedRequest.
// The row types of the endpoint table are instantiated once, in the generated engine
// sources (see CORVEXA_FOR_EACH_ENGINE_ROW); any other row type is instantiated where used.
//
// The client is borrowed and must outlive the returned operation.
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "corvexa/gen/engine_rows.hpp"
#include "corvexa/gen/ticks.hpp"
#include "corvexa/orva/client.hpp"
#include "corvexa/orva/client/buffered.hpp"
#include "corvexa/orva/client/deadline.hpp"
#include "corvexa/orva/client/prepared_request.hpp"
#include "corvexa/orva/client/streamed.hpp"

namespace corvexa::orva {

struct RequestOptions {
    std::optional<Duration> timeout;  // absent: the configured request timeout; zero: none
    RequestContext context;
};

// Either kind of stream handler.
template <class T>
using AnyStreamHandler = std::variant<StreamHandler<T>, AsyncStreamHandler<T>>;

template <class T>
util::Task<Ticks<T>> run_buffered_request(const MarketDataClient& client, PreparedRequest request,
                                          RequestOptions options) {
    const std::optional<Duration> deadline = client.request_deadline(options.timeout);
    auto failures = std::make_shared<retry::LastFailure>();
    options.context.last_failure = failures;
    auto body = detail::buffered_body<T>(client, std::move(request), std::move(options.context));
    auto bounded = run_with_optional_deadline(deadline, std::move(body), std::move(failures));
    co_return co_await std::move(bounded);
}

template <class T>
util::Task<void> run_streamed_request(const MarketDataClient& client, PreparedRequest request,
                                      AnyStreamHandler<T> handler, RequestOptions options) {
    const std::optional<Duration> deadline = client.request_deadline(options.timeout);
    auto failures = std::make_shared<retry::LastFailure>();
    auto pull = std::make_shared<PullState<T>>(std::move(options.context));
    pull->handler = std::move(handler);
    pull->context.last_failure = failures;
    pull->retry = client.config().retry;
    auto body = detail::streamed_body<T>(client, std::move(request), std::move(pull));
    auto bounded = run_with_optional_deadline(deadline, std::move(body), std::move(failures));
    co_return co_await std::move(bounded);
}

// The same for a typed query of a generated layout.
template <class T, class Query>
util::Task<Ticks<T>> run_buffered(const MarketDataClient& client, proto::EndpointDesc desc, Query query,
                                  RequestOptions options) {
    return run_buffered_request<T>(client, PreparedRequest::of(desc, std::move(query)), std::move(options));
}

template <class T, class Query>
util::Task<void> run_streamed(const MarketDataClient& client, proto::EndpointDesc desc, Query query,
                              StreamHandler<T> handler, RequestOptions options) {
    return run_streamed_request<T>(client, PreparedRequest::of(desc, std::move(query)), std::move(handler),
                                   std::move(options));
}

template <class T, class Query>
util::Task<void> run_streamed_async(const MarketDataClient& client, proto::EndpointDesc desc, Query query,
                                    AsyncStreamHandler<T> handler, RequestOptions options) {
    return run_streamed_request<T>(client, PreparedRequest::of(desc, std::move(query)), std::move(handler),
                                   std::move(options));
}

// `PREFIX template` declarations (PREFIX `extern`) or definitions (PREFIX empty) of the
// request operations of one row type.
#define CORVEXA_REQUEST_OPERATIONS(PREFIX, Row)                                                                  \
    PREFIX template util::Task<Ticks<Row>> run_buffered_request<Row>(const MarketDataClient&, PreparedRequest, \
                                                                     RequestOptions);                          \
    PREFIX template util::Task<void> run_streamed_request<Row>(const MarketDataClient&, PreparedRequest,      \
                                                               AnyStreamHandler<Row>, RequestOptions);

#define CORVEXA_EXTERN_REQUEST_OPERATIONS(Row) CORVEXA_REQUEST_OPERATIONS(extern, kvbe::Row)
CORVEXA_FOR_EACH_ENGINE_ROW(CORVEXA_EXTERN_REQUEST_OPERATIONS)
#undef CORVEXA_EXTERN_REQUEST_OPERATIONS

}  // namespace corvexa::orva
