// The login URL, split into what the request needs.
#include <arpa/inet.h>

#include <charconv>

#include <fmt/format.h>

#include "corvexa/util/host_name.hpp"
#include "corvexa/util/text.hpp"
#include "https_client.hpp"

namespace corvexa::auth::detail {

std::expected<LoginUrl, std::string> parse_login_url(std::string_view url) {
    using Err = std::unexpected<std::string>;
    // The target goes into the request line as it stands, so nothing may break that line.
    for (const char ch : url) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7f) return Err("the URL holds a space, a control or a non-ASCII character");
    }
    const std::size_t sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return Err("the URL has no scheme");
    LoginUrl out;
    out.scheme = text::ascii_lower(url.substr(0, sep));
    if (out.scheme != "http" && out.scheme != "https") return Err(fmt::format("unsupported scheme \"{}\"", out.scheme));

    std::string_view rest = url.substr(sep + 3);
    const std::size_t authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

    std::string_view host = authority;
    std::string_view port_text;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return Err("unclosed IPv6 address");
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty() && !after.starts_with(':')) return Err("junk after the IPv6 address");
        if (!after.empty()) port_text = after.substr(1);
        in6_addr a6{};
        if (::inet_pton(AF_INET6, std::string(host).c_str(), &a6) != 1) return Err("invalid IPv6 address");
    } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port_text = authority.substr(colon + 1);
    }
    if (host.empty()) return Err("the URL has no host");
    if (!authority.starts_with('[') && !util::is_dns_name(host)) return Err(fmt::format("invalid host \"{}\"", host));

    out.port = out.scheme == "https" ? 443 : 80;
    if (!port_text.empty()) {
        unsigned v = 0;
        const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), v);
        if (ec != std::errc{} || end != port_text.data() + port_text.size() || v == 0 || v > 65535)
            return Err(fmt::format("invalid port \"{}\"", port_text));
        out.port = static_cast<std::uint16_t>(v);
    }
    out.host = std::string(host);
    const bool default_port = out.port == (out.scheme == "https" ? 443 : 80);
    const std::string shown = authority.starts_with('[') ? fmt::format("[{}]", host) : out.host;
    out.authority = default_port ? shown : fmt::format("{}:{}", shown, out.port);

    rest = rest.substr(0, rest.find('#'));
    out.target = rest.starts_with('/') ? std::string(rest) : fmt::format("/{}", rest);
    return out;
}

}  // namespace corvexa::auth::detail
