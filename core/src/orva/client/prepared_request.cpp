#include "corvexa/orva/client/prepared_request.hpp"

#include <utility>

namespace corvexa::orva {

namespace {

// The query as the envelope's second field: the erased query's own encoding.
struct QueryMessage {
    const AnyQuery* query;
    std::size_t encoded_len() const noexcept { return query->encoded_len(); }
    void encode_raw(wire::Buffer& out) const { query->encode_raw(out); }
};

}  // namespace

PreparedRequest::PreparedRequest(proto::EndpointDesc desc, AnyQuery query)
    : desc_(desc), query_(std::move(query)), planned_(query_.layout().shard_query(query_.get())) {}

PreparedRequest PreparedRequest::for_band(const ShardBand& band) const {
    AnyQuery banded = query_;
    banded.layout().apply_band(banded.get(), band);
    return PreparedRequest(desc_, std::move(banded));
}

asio::awaitable<grpc::ChannelResult<grpc::ServerStreaming>> PreparedRequest::open(grpc::Channel& channel,
                                                                                   proto::QueryInfo info) const {
    proto::RequestEnvelope<QueryMessage> request{std::move(info), QueryMessage{&query_}};
    co_return co_await channel.server_streaming(std::move(request), desc_.path);
}

}  // namespace corvexa::orva
