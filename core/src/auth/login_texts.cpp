// The texts a login forms about itself: log labels that keep secrets out, and the
// server-error message.
#include <fmt/format.h>

#include "corvexa/auth/auvrel.hpp"
#include "corvexa/util/text.hpp"

namespace corvexa::auth::auvrel {

std::string redacted_email_prefix(std::string_view email) {
    const std::size_t at = email.find('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == email.size()) return "<redacted>";
    const std::string_view local = email.substr(0, at);
    std::size_t end = 0;
    for (int chars = 0; chars < 3 && end < local.size(); ++chars) text::next_code_point(local, end);
    return fmt::format("{}...@{}", local.substr(0, end), email.substr(at + 1));
}

std::string server_error_message(std::uint16_t status) {
    return fmt::format("authentication failed (server returned HTTP {})", status);
}

}  // namespace corvexa::auth::auvrel
