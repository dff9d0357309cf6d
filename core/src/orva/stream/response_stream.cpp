#include "corvexa/orva/stream/response_stream.hpp"

#include <cstddef>
#include <exception>
#include <new>
#include <string>
#include <span>
#include <utility>
#include <vector>

#include "corvexa/grpc/classify.hpp"

namespace corvexa::orva::stream {

namespace {

// A message that does not decode, the way a transport failure of the call is reported.
grpc::ChannelError undecodable(std::string text) {
    return grpc::classify_status(grpc::LayerStatus{13, std::move(text), {}, {}, {}});
}

}  // namespace

asio::awaitable<std::optional<ResponseStream::Item>> ResponseStream::next() {
    if (failed_) co_return std::nullopt;
    std::optional<grpc::ServerStreaming::Item> item = co_await stream_.next();
    if (!item) co_return std::nullopt;
    if (!*item) {
        failed_ = true;
        co_return Item(std::unexpected(std::move(item->error())));
    }
    const std::vector<grpc::Piece>& pieces = (*item)->pieces;
    std::vector<std::span<const std::uint8_t>> spans(pieces.begin(), pieces.end());
    std::optional<grpc::ChannelError> failure;
    try {
        auto decoded = proto::decode_response_data_pieces(spans);
        if (decoded) co_return Item(std::move(*decoded));
        failure = undecodable(decoded.error().display());
    } catch (const std::bad_alloc&) {
        std::size_t bytes = 0;
        for (const auto& s : spans) bytes += s.size();
        failure = grpc::ChannelError{grpc::ChannelError::OutOfMemory{
            "could not allocate memory to read a response message of " + std::to_string(bytes) + " bytes"}};
    } catch (...) {
        failure = grpc::classify_poll_panic(std::current_exception());
    }
    failed_ = true;
    co_return Item(std::unexpected(std::move(*failure)));
}

}  // namespace corvexa::orva::stream
