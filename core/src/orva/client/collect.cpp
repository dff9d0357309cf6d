#include "corvexa/orva/client/collect.hpp"

#include <iterator>
#include <utility>

#include "corvexa/orva/stream/chunk.hpp"

namespace corvexa::orva {

util::Task<proto::DataTable> collect_stream(grpc::ServerStreaming stream) {
    const auto max = static_cast<std::size_t>(stream.max_message_size());
    proto::DataTable out;
    std::size_t accepted = 0;
    for (;;) {
        auto item = co_await stream.next();
        if (!item) co_return out;
        if (!*item) co_return fail(Error::from(std::move(item->error())));
        proto::ResponseData& chunk = **item;
        // No sizing from the server's announced size: rows grow from what was decoded.
        Result<proto::DataTable> table = stream::decode_chunk(std::move(chunk), max);
        if (!table) co_return fail(std::move(table.error()));
        if (out.headers.empty()) {
            out.headers = std::move(table->headers);
        } else if (auto drift = stream::header_drift(out.headers, table->headers, accepted)) {
            co_return fail(Error::from(std::move(*drift)));
        }
        out.data_table.insert(out.data_table.end(), std::make_move_iterator(table->data_table.begin()),
                              std::make_move_iterator(table->data_table.end()));
        ++accepted;
    }
}

}  // namespace corvexa::orva
