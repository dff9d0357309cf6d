#include "corvexa/util/cancelled.hpp"

namespace corvexa::util {

namespace {
constexpr std::string_view kCancelledText = "operation cancelled";
}

Error cancelled_error() { return Error::io(IoError{IoErrorKind::Interrupted, 0, std::string(kCancelledText)}); }

bool is_cancelled(const Error& e) noexcept {
    const auto* io = e.get_if<Error::Io>();
    return io != nullptr && io->error.kind == IoErrorKind::Interrupted && io->error.os_code == 0 &&
           io->error.text == kCancelledText;
}

}  // namespace corvexa::util
