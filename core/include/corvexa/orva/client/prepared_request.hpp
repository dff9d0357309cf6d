#pragma once
// One endpoint's request as the engine runs it: the endpoint, its query already in wire
// form (of a layout the engine does not know) and what the planner reads of it. Sending
// it frames the envelope of the attempt's QueryInfo and the query.
#include <asio/awaitable.hpp>

#include <optional>
#include <string_view>

#include "corvexa/gen/queries.hpp"
#include "corvexa/grpc/channel.hpp"
#include "corvexa/orva/proto/messages.hpp"
#include "corvexa/orva/query/layout.hpp"
#include "corvexa/orva/shard/plan.hpp"

namespace corvexa::orva {

class PreparedRequest {
public:
    PreparedRequest(proto::EndpointDesc desc, AnyQuery query);

    // Wraps a typed query of a generated layout.
    template <class Query>
    static PreparedRequest of(proto::EndpointDesc desc, Query query) {
        return PreparedRequest(desc, AnyQuery::of(std::move(query)));
    }

    const proto::EndpointDesc& desc() const noexcept { return desc_; }
    std::string_view name() const noexcept { return desc_.name; }
    // What the sharding planner reads of the query.
    const shard::ShardQuery& planned() const noexcept { return planned_; }
    const AnyQuery& query() const noexcept { return query_; }

    // A copy whose query carries the band's window (and right); nothing else changes.
    PreparedRequest for_band(const ShardBand& band) const;

    // The server-streaming call of one attempt on `channel`: the envelope of `info` and
    // the query, framed, to the endpoint's path.
    asio::awaitable<grpc::ChannelResult<grpc::ServerStreaming>> open(grpc::Channel& channel,
                                                                      proto::QueryInfo info) const;

private:
    proto::EndpointDesc desc_;
    AnyQuery query_;
    shard::ShardQuery planned_;
};

}  // namespace corvexa::orva
