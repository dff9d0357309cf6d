#pragma once
// The generic endpoint engine. Every table-driven endpoint builder is an EndpointBuilder:
// its query starts from the constructor table's required texts and defaults, setters
// store what the caller typed (nothing is checked there), and one of `list`, `stream`
// or `stream_async` consumes it. What differs between endpoints (query layout, row type,
// defaults, checked dates, whether the planner may cut the pull) comes from the endpoint
// table; the generated builder classes only name the setters.
//
// Running a builder, on the first resume of the returned operation and in this order:
// the table's checked dates are validated (a failure ends the call before anything is
// logged, counted or sent), the request is announced, the texts are put in wire form
// (a bad right fails the call, counted but never sent), and the generic request
// operation runs it under the call's one deadline.
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "corvexa/error.hpp"
#include "corvexa/gen/builders.hpp"
#include "corvexa/gen/queries.hpp"
#include "corvexa/observability/log.hpp"
#include "corvexa/orva/client.hpp"
#include "corvexa/orva/client/builder_start.hpp"
#include "corvexa/orva/client/request.hpp"
#include "corvexa/orva/endpoints/wire_form.hpp"
#include "corvexa/util/duration.hpp"

namespace corvexa::orva::endpoints {

inline constexpr std::string_view kEndpointsLogTarget = "corvexa::orva::endpoints";

namespace detail {

// Everything before the request operation: checked dates, the announcement, wire form.
template <class Query>
VoidResult prepare(const builders::BuilderSpec& spec, std::string_view event, Query& query) {
    if (VoidResult dates = check_dates(spec.checked_dates, query); !dates) return dates;
    log::debug(kEndpointsLogTarget, std::string(event), {{"endpoint", std::string(spec.endpoint)}});
    VoidResult wire = to_wire_form(query);
    if (!wire) count_request(spec.endpoint);
    return wire;
}

// A prepared query handed to `run`, whose operation is the call's result.
template <class R, class Query, class Run>
util::Task<R> run_prepared(const builders::BuilderSpec* spec, std::string_view event, Query query, Run run) {
    VoidResult ready = prepare(*spec, event, query);
    if (!ready) co_return fail(std::move(ready.error()));
    auto running = run(std::move(query));
    co_return co_await std::move(running);
}

}  // namespace detail

// A builder of one endpoint. `Derived` is the generated class naming the setters, `Query`
// the endpoint's query, `T` its row type. The client is borrowed: it must outlive the
// builder and every operation made from it. Setters and the run operations consume the
// builder (call them on an rvalue).
template <class Derived, class Query, class T>
class EndpointBuilder {
public:
    using Row = T;

    EndpointBuilder(const MarketDataClient& client, std::string_view constructor,
                    std::span<const std::string_view> required)
        : client_(&client),
          spec_(builders::find_builder(constructor)),
          desc_(*proto::find_endpoint(spec_->endpoint)),
          query_(start_query<Query>(*spec_, required)) {}

    // The call's own deadline; zero means none at all. Absent, the client's
    // request_timeout_secs applies (zero there counts as 300 s). The three names are
    // one setting.
    Derived with_deadline(Duration value) && { return std::move(*this).set_deadline(value); }
    Derived timeout(Duration value) && { return std::move(*this).set_deadline(value); }
    Derived deadline(Duration value) && { return std::move(*this).set_deadline(value); }

    // All rows of the pull, on one stream or merged from its bands in band order.
    // `context` is the one an asynchronous handler received, for a request made inside it.
    util::Task<Ticks<T>> list(RequestContext context = {}) && {
        RequestOptions options{deadline_, std::move(context)};
        auto run = [client = client_, desc = desc_, options = std::move(options)](Query q) mutable {
            return run_buffered<T, Query>(*client, desc, std::move(q), std::move(options));
        };
        return detail::run_prepared<Ticks<T>>(spec_, "gRPC request", std::move(query_), std::move(run));
    }

    // Each decoded chunk to `handler` as it arrives, one call at a time; Flow::Stop ends
    // the pull at its next chunk or attempt.
    util::Task<void> stream(StreamHandler<T> handler, RequestContext context = {}) && {
        return std::move(*this).streamed(std::move(handler), std::move(context));
    }

    // As `stream`, the handler answering through an operation; the next chunk waits for
    // it. A request of this client made with the handler's context never waits for a
    // permit this pull holds.
    util::Task<void> stream_async(AsyncStreamHandler<T> handler, RequestContext context = {}) && {
        return std::move(*this).streamed(std::move(handler), std::move(context));
    }

    // The parameters as stored, before wire form.
    const Query& query() const noexcept { return query_; }
    const std::optional<Duration>& own_deadline() const noexcept { return deadline_; }
    std::string_view endpoint() const noexcept { return spec_->endpoint; }

    // Setters by parameter name, for callers that fill builders from a parameter table
    // (the Python binding); a name the query does not have is ignored.
    Derived set_text(std::string_view name, std::string_view value) && {
        set_query_text(query_, name, value);
        return std::move(*this).self();
    }
    Derived set_int32(std::string_view name, std::int32_t value) && { return std::move(*this).set_value(name, value); }
    Derived set_number(std::string_view name, double value) && { return std::move(*this).set_value(name, value); }
    Derived set_flag(std::string_view name, bool value) && { return std::move(*this).set_value(name, value); }

protected:

private:
    template <class Handler>
    util::Task<void> streamed(Handler handler, RequestContext context) && {
        RequestOptions options{deadline_, std::move(context)};
        auto run = [client = client_, desc = desc_, handler = std::move(handler),
                    options = std::move(options)](Query q) mutable {
            return orva::detail::run_streamed_with<T, Query>(*client, desc, std::move(q), std::move(handler),
                                                             std::move(options));
        };
        return detail::run_prepared<void>(spec_, "gRPC streaming request", std::move(query_), std::move(run));
    }

    Derived self() && { return Derived(std::move(static_cast<Derived&>(*this))); }

    Derived set_deadline(Duration value) && {
        deadline_ = value;
        return std::move(*this).self();
    }

    template <class V>
    Derived set_value(std::string_view name, V value) && {
        Query::for_each_field(query_, [&](std::string_view field_name, int, auto& field) {
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field)>, std::optional<V>>)
                if (field_name == name) field = value;
        });
        return std::move(*this).self();
    }

    const MarketDataClient* client_;
    const builders::BuilderSpec* spec_;
    proto::EndpointDesc desc_;
    Query query_;
    std::optional<Duration> deadline_;
};

}  // namespace corvexa::orva::endpoints
