// A call's trailer block: grpc-status, the percent-encoded grpc-message and the base64
// grpc-status-details-bin, read into a status with its retry hint; and the details bytes
// read directly as a google.rpc.Status.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "corvexa/grpc/status.hpp"
#include "grpc/call_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvexa::grpc;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    (void)decode_retry_hint(in);

    // The input's lines, in turn: grpc-status, grpc-message, grpc-status-details-bin,
    // http_status_code; each is one header value (HTTP/2 values hold no line breaks).
    detail::Headers block;
    const char* names[] = {"grpc-status", "grpc-message", "grpc-status-details-bin", "http_status_code"};
    std::size_t at = 0;
    for (const char* name : names) {
        const std::size_t end = std::min(in.find('\n', at), in.size());
        block.emplace_back(name, std::string(in.substr(at, end - at)));
        if (end == in.size()) break;
        at = end + 1;
    }
    const LayerStatus layer = detail::status_from_block(block, 200);
    const Status status = Status::from_grpc_status(layer);
    (void)status.display();
    (void)to_error(status).display();
    return 0;
}
