// Where the login finds the operating system's trust anchors.
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdlib>

#include "https_client.hpp"

namespace corvexa::auth::detail {

namespace {

// The CA bundles of the common Linux distributions, most common first: Debian, Ubuntu,
// Arch and Gentoo; Fedora and RHEL; openSUSE; RHEL's extracted form; Alpine.
constexpr const char* kBundleFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};
constexpr const char* kCertDirs[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

template <std::size_t N>
std::optional<std::string> first_existing(const std::string& preferred, const char* const (&fallbacks)[N],
                                          const PathExists& exists) {
    if (exists(preferred)) return preferred;
    for (const char* p : fallbacks)
        if (exists(p)) return p;
    return std::nullopt;
}

}  // namespace

TrustLocations system_trust_locations(const EnvLookup& env, const PathExists& exists) {
    TrustLocations out;
    if (auto file = env(X509_get_default_cert_file_env())) {
        out.files.push_back(std::move(*file));
    } else if (auto found = first_existing(X509_get_default_cert_file(), kBundleFiles, exists)) {
        out.files.push_back(std::move(*found));
    }
    if (auto dirs = env(X509_get_default_cert_dir_env())) {
        // OpenSSL reads the variable as a list, as PATH is read.
        std::string_view rest = *dirs;
        while (!rest.empty()) {
            const std::size_t colon = rest.find(':');
            if (colon != 0) out.dirs.emplace_back(rest.substr(0, colon));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    } else if (auto found = first_existing(X509_get_default_cert_dir(), kCertDirs, exists)) {
        out.dirs.push_back(std::move(*found));
    }
    return out;
}

TrustLocations system_trust_locations() {
    return system_trust_locations(
        [](const char* name) -> std::optional<std::string> {
            const char* v = std::getenv(name);
            if (v == nullptr) return std::nullopt;
            return std::string(v);
        },
        [](const std::string& path) {
            struct stat st {};
            return ::stat(path.c_str(), &st) == 0;
        });
}

}  // namespace corvexa::auth::detail
