#pragma once
// The generic request operations every endpoint runs on: a buffered pull returning all
// rows, and a streamed pull handing chunks to a handler. Each plans the pull (one stream
// or bands), takes its permits, retries its attempts and runs under the request's one
// deadline. The endpoint body validates its dates and puts its parameters in wire form
// before calling; the request is counted in corvexa.grpc.requests here.
//
// The client is borrowed and must outlive the returned operation.
#include <memory>
#include <optional>
#include <utility>

#include "corvexa/orva/client.hpp"
#include "corvexa/orva/client/buffered.hpp"
#include "corvexa/orva/client/deadline.hpp"
#include "corvexa/orva/client/streamed.hpp"

namespace corvexa::orva {

struct RequestOptions {
    std::optional<Duration> timeout;  // absent: the configured request timeout; zero: none
    RequestContext context;
};

template <class T, class Query>
util::Task<Ticks<T>> run_buffered(const MarketDataClient& client, proto::EndpointDesc desc, Query query,
                                  RequestOptions options = {}) {
    const std::optional<Duration> deadline = client.request_deadline(options.timeout);
    auto body = detail::buffered_body<T, Query>(client, desc, std::move(query), std::move(options.context));
    auto bounded = run_with_optional_deadline(deadline, std::move(body));
    co_return co_await std::move(bounded);
}

namespace detail {

template <class T, class Query, class Handler>
util::Task<void> run_streamed_with(const MarketDataClient& client, proto::EndpointDesc desc, Query query,
                                   Handler handler, RequestOptions options) {
    const std::optional<Duration> deadline = client.request_deadline(options.timeout);
    auto pull = std::make_shared<PullState<T>>();
    pull->handler = std::move(handler);
    pull->context = std::move(options.context);
    pull->retry = client.config().retry;
    auto body = streamed_body<T, Query>(client, desc, std::move(query), std::move(pull));
    auto bounded = run_with_optional_deadline(deadline, std::move(body));
    co_return co_await std::move(bounded);
}

}  // namespace detail

template <class T, class Query>
util::Task<void> run_streamed(const MarketDataClient& client, proto::EndpointDesc desc, Query query,
                              StreamHandler<T> handler, RequestOptions options = {}) {
    return detail::run_streamed_with<T, Query>(client, desc, std::move(query), std::move(handler), std::move(options));
}

template <class T, class Query>
util::Task<void> run_streamed_async(const MarketDataClient& client, proto::EndpointDesc desc, Query query,
                                    AsyncStreamHandler<T> handler, RequestOptions options = {}) {
    return detail::run_streamed_with<T, Query>(client, desc, std::move(query), std::move(handler), std::move(options));
}

}  // namespace corvexa::orva
