#include "corvexa/grpc/status.hpp"

#include <fmt/format.h>

namespace corvexa::grpc {

std::string Status::display() const {
    return message.empty() ? fmt::format("grpc-status={}", code) : fmt::format("grpc-status={}: {}", code, message);
}

Error to_error(Status s) {
    return Error::Grpc{grpc_kind_from_code(static_cast<std::int32_t>(s.code)), std::move(s.message), s.retry_after,
                       s.http_status_code};
}

}  // namespace corvexa::grpc
