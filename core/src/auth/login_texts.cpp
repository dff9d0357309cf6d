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

std::string redacted_url(std::string_view url) {
    const std::size_t scheme = url.find("://");
    const std::size_t host_start = scheme == std::string_view::npos ? 0 : scheme + 3;
    std::size_t host_end = url.find_first_of("/?#", host_start);
    if (host_end == std::string_view::npos) host_end = url.size();
    const std::size_t at = url.substr(host_start, host_end - host_start).rfind('@');
    const std::size_t keep_from = at == std::string_view::npos ? host_start : host_start + at + 1;
    std::string_view rest = url.substr(host_end);
    rest = rest.substr(0, rest.find_first_of("?#"));
    return fmt::format("{}{}{}", url.substr(0, host_start), url.substr(keep_from, host_end - keep_from), rest);
}

}  // namespace corvexa::auth::auvrel
