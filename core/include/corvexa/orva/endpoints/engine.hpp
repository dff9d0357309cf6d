#pragma once
// The generic endpoint engine. Every table-driven endpoint builder is an
// AnyEndpointBuilder: its query starts from the constructor table's required texts and
// defaults, setters store what the caller typed (nothing is checked there), and one of
// `list`, `stream` or `stream_async` consumes it. What differs between endpoints (query
// layout, row type, defaults, checked dates, whether the planner may cut the pull) comes
// from the endpoint table; the generated builder classes only name the setters.
//
// Running a builder, on the first resume of the returned operation and in this order:
// the table's checked dates are validated (a failure ends the call before anything is
// logged, counted or sent), the request is announced, the texts are put in wire form
// (a bad right fails the call, counted but never sent), and the generic request
// operation runs it under the call's one deadline.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvexa/error.hpp"
#include "corvexa/gen/builders.hpp"
#include "corvexa/gen/engine_rows.hpp"
#include "corvexa/gen/queries.hpp"
#include "corvexa/gen/ticks.hpp"
#include "corvexa/orva/client.hpp"
#include "corvexa/orva/client/request.hpp"
#include "corvexa/orva/query/layout.hpp"
#include "corvexa/util/duration.hpp"

namespace corvexa::orva::endpoints {

inline constexpr std::string_view kEndpointsLogTarget = "corvexa::orva::endpoints";

// A builder of any endpoint, chosen by constructor name at run time: for callers that
// fill builders from a parameter table (the Python binding). A copyable value. The
// client is borrowed: it must outlive the builder and every operation made from it.
//
// The row type T of a run must be the endpoint's; a mismatch, or a constructor the table
// does not have, fails the operation with an internal configuration error.
class AnyEndpointBuilder {
public:
    // `required` holds the constructor's required texts in table order; `symbols` the
    // symbol list of a constructor that takes one (its slot in `required` is unread).
    // Symbols are copied as given: nothing is split, trimmed or de-duplicated.
    AnyEndpointBuilder(const MarketDataClient& client, std::string_view constructor,
                       std::span<const std::string_view> required, std::span<const std::string> symbols = {});

    // Setters by parameter name; a name the query does not have is ignored.
    AnyEndpointBuilder& set_text(std::string_view name, std::string_view value);
    AnyEndpointBuilder& set_int32(std::string_view name, std::int32_t value);
    AnyEndpointBuilder& set_number(std::string_view name, double value);
    AnyEndpointBuilder& set_flag(std::string_view name, bool value);
    // The call's own deadline; zero means none at all. Absent, the client's
    // request_timeout_secs applies (zero there counts as 300 s).
    AnyEndpointBuilder& set_deadline(Duration value) {
        deadline_ = value;
        return *this;
    }

    // All rows of the pull, on one stream or merged from its bands in band order.
    // `context` is the one an asynchronous handler received, for a request made inside it.
    template <class T>
    util::Task<Ticks<T>> list(RequestContext context) && {
        return run_list<T>(std::move(*this), std::move(context));
    }
    // Each decoded chunk to `handler` as it arrives, one call at a time; Flow::Stop ends
    // the pull at its next chunk or attempt.
    template <class T>
    util::Task<void> stream(StreamHandler<T> handler, RequestContext context) && {
        return run_stream<T>(std::move(*this), std::move(handler), std::move(context));
    }
    // As `stream`, the handler answering through an operation; the next chunk waits for
    // it. A request of this client made with the handler's context never waits for a
    // permit this pull holds.
    template <class T>
    util::Task<void> stream_async(AsyncStreamHandler<T> handler, RequestContext context) && {
        return run_stream<T>(std::move(*this), std::move(handler), std::move(context));
    }
    // For an endpoint that answers with one column: its texts in row order. The symbol
    // rule and the wire form run first (a failure there is logged, counted and sent
    // nowhere), then one permit, one retried request and no sharding, all under the
    // call's one deadline.
    util::Task<std::vector<std::string>> texts(RequestContext context) && {
        return run_texts(std::move(*this), std::move(context));
    }
    // The column a list endpoint answers with ("" for an endpoint with rows).
    std::string_view text_column() const noexcept { return spec_ ? spec_->column : std::string_view(); }

    // The parameters as stored, before wire form (none for an unknown constructor).
    const AnyQuery& query() const noexcept { return query_; }
    const std::optional<Duration>& own_deadline() const noexcept { return deadline_; }
    // The endpoint's name, and the name of its row type ("" when it has none).
    std::string_view endpoint() const noexcept;
    std::string_view row_type() const noexcept;

private:
    // Everything before the request operation: the row type checked, the checked dates,
    // the announcement `event`, wire form.
    Result<PreparedRequest> prepare(std::string_view row, std::string_view event) &&;
    // The same for a one-column list: the checked dates, the symbol rule and wire form,
    // all before anything is logged or counted.
    Result<PreparedRequest> prepare_texts() &&;
    static util::Task<std::vector<std::string>> run_texts(AnyEndpointBuilder self, RequestContext context);

    template <class T>
    static util::Task<Ticks<T>> run_list(AnyEndpointBuilder self, RequestContext context) {
        const MarketDataClient& client = *self.client_;
        RequestOptions options{self.deadline_, std::move(context)};
        Result<PreparedRequest> ready = std::move(self).prepare(kvbe::TickTraits<T>::name, "gRPC request");
        if (!ready) co_return fail(std::move(ready.error()));
        auto running = run_buffered_request<T>(client, std::move(*ready), std::move(options));
        co_return co_await std::move(running);
    }

    template <class T>
    static util::Task<void> run_stream(AnyEndpointBuilder self, AnyStreamHandler<T> handler, RequestContext context) {
        const MarketDataClient& client = *self.client_;
        RequestOptions options{self.deadline_, std::move(context)};
        Result<PreparedRequest> ready =
            std::move(self).prepare(kvbe::TickTraits<T>::name, "gRPC streaming request");
        if (!ready) co_return fail(std::move(ready.error()));
        auto running = run_streamed_request<T>(client, std::move(*ready), std::move(handler), std::move(options));
        co_return co_await std::move(running);
    }

    const MarketDataClient* client_;
    const builders::BuilderSpec* spec_;
    const proto::EndpointDesc* desc_;
    AnyQuery query_;
    std::optional<Duration> deadline_;
};

// What every builder of one endpoint with named setters shares. `Derived` is the generated
// class naming the setters, `Query` the endpoint's query. A thin shell over
// AnyEndpointBuilder. Setters and the run operations consume the builder (call them on
// an rvalue).
template <class Derived, class Query>
class BuilderShell {
public:
    BuilderShell(const MarketDataClient& client, std::string_view constructor,
                 std::span<const std::string_view> required, std::span<const std::string> symbols = {})
        : any_(client, constructor, required, symbols) {}

    // The call's own deadline; zero means none at all. Absent, the client's
    // request_timeout_secs applies (zero there counts as 300 s). The three names are
    // one setting.
    Derived with_deadline(Duration value) && { return std::move(*this).set_deadline(value); }
    Derived timeout(Duration value) && { return std::move(*this).set_deadline(value); }
    Derived deadline(Duration value) && { return std::move(*this).set_deadline(value); }

    // The parameters as stored, before wire form (an empty query when the builder was
    // made with a constructor of another layout).
    const Query& query() const noexcept {
        static const Query kNone{};
        const Query* q = any_.query().template as<Query>();
        return q ? *q : kNone;
    }
    const std::optional<Duration>& own_deadline() const noexcept { return any_.own_deadline(); }
    std::string_view endpoint() const noexcept { return any_.endpoint(); }

    // Setters by parameter name; a name the query does not have is ignored.
    Derived set_text(std::string_view name, std::string_view value) && {
        any_.set_text(name, value);
        return std::move(*this).self();
    }
    Derived set_int32(std::string_view name, std::int32_t value) && {
        any_.set_int32(name, value);
        return std::move(*this).self();
    }
    Derived set_number(std::string_view name, double value) && {
        any_.set_number(name, value);
        return std::move(*this).self();
    }
    Derived set_flag(std::string_view name, bool value) && {
        any_.set_flag(name, value);
        return std::move(*this).self();
    }

    // The runtime-typed builder underneath.
    AnyEndpointBuilder erased() && { return std::move(any_); }

protected:
    AnyEndpointBuilder any_;

private:
    Derived self() && { return Derived(std::move(static_cast<Derived&>(*this))); }

    Derived set_deadline(Duration value) && {
        any_.set_deadline(value);
        return std::move(*this).self();
    }
};

// A builder of an endpoint with rows of type T.
template <class Derived, class Query, class T>
class EndpointBuilder : public BuilderShell<Derived, Query> {
public:
    using Row = T;
    using BuilderShell<Derived, Query>::BuilderShell;

    // See AnyEndpointBuilder.
    util::Task<Ticks<T>> list(RequestContext context) && {
        return std::move(this->any_).template list<T>(std::move(context));
    }
    util::Task<void> stream(StreamHandler<T> handler, RequestContext context) && {
        return std::move(this->any_).template stream<T>(std::move(handler), std::move(context));
    }
    util::Task<void> stream_async(AsyncStreamHandler<T> handler, RequestContext context) && {
        return std::move(this->any_).template stream_async<T>(std::move(handler), std::move(context));
    }
};

// A builder of an endpoint that answers with one column of texts.
template <class Derived, class Query>
class TextListBuilder : public BuilderShell<Derived, Query> {
public:
    using BuilderShell<Derived, Query>::BuilderShell;

    // See AnyEndpointBuilder::texts.
    util::Task<std::vector<std::string>> list(RequestContext context) && {
        return std::move(this->any_).texts(std::move(context));
    }
};

// `PREFIX template` declarations (PREFIX `extern`) or definitions (PREFIX empty) of the
// builder operations of one row type.
#define CORVEXA_BUILDER_OPERATIONS(PREFIX, Row)                                                                  \
    PREFIX template util::Task<Ticks<Row>> AnyEndpointBuilder::run_list<Row>(AnyEndpointBuilder, RequestContext); \
    PREFIX template util::Task<void> AnyEndpointBuilder::run_stream<Row>(AnyEndpointBuilder, AnyStreamHandler<Row>, \
                                                                         RequestContext);

#define CORVEXA_EXTERN_BUILDER_OPERATIONS(Row) CORVEXA_BUILDER_OPERATIONS(extern, kvbe::Row)
CORVEXA_FOR_EACH_ENGINE_ROW(CORVEXA_EXTERN_BUILDER_OPERATIONS)
#undef CORVEXA_EXTERN_BUILDER_OPERATIONS

}  // namespace corvexa::orva::endpoints
