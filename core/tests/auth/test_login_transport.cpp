// What the login's HTTPS client decides before it connects: how a login URL is split
// into the request, where the system's trust anchors are looked for, and how they are
// read once and shared.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "auth/https_client.hpp"
#include "support/peer_process.hpp"
#include "support/test_cert.hpp"
#include "util/pem_set.hpp"

using corvexa::auth::detail::LoginUrl;
using corvexa::auth::detail::parse_login_url;
using corvexa::auth::detail::system_trust_locations;
using corvexa::auth::detail::TrustLocations;
using corvexa::util::lasting_pem_certificates;
using corvexa::util::pem_bundle_file;
using corvexa::util::PemSet;
using corvexa::test_support::TestCert;
using corvexa::test_support::TestKey;

namespace login_transport {

TEST(LoginUrl, SplitsIntoTheRequestsParts) {
    const struct {
        const char* url;
        LoginUrl want;
    } cases[] = {
        {"https://auth.example.com/identity/terminal/auth_user",
         {"https", "auth.example.com", 443, "auth.example.com", "/identity/terminal/auth_user"}},
        {"HTTPS://Auth.Example.com:8443/a?b=c#frag", {"https", "Auth.Example.com", 8443, "Auth.Example.com:8443", "/a?b=c"}},
        {"https://user:pass@127.0.0.1:9000?token=x", {"https", "127.0.0.1", 9000, "127.0.0.1:9000", "/?token=x"}},
        {"http://[::1]:8080/x", {"http", "::1", 8080, "[::1]:8080", "/x"}},
        {"http://localhost", {"http", "localhost", 80, "localhost", "/"}},
        {"https://h.example:443/", {"https", "h.example", 443, "h.example", "/"}},
    };
    for (const auto& c : cases) {
        const auto got = parse_login_url(c.url);
        ASSERT_TRUE(got.has_value()) << c.url << ": " << got.error();
        EXPECT_EQ(*got, c.want) << c.url;
    }
}

TEST(LoginUrl, RefusesWhatCannotBeARequest) {
    for (const char* url : {"not a url", "auth.example.com/x", "ftp://127.0.0.1/x", "https://", "https:///x",
                            "https://host:0/", "https://host:65536/", "https://host:12a/", "https://[::1/x",
                            "https://[nope]/x", "https://bad host/x", "https://h.example/a b",
                            "https://h.example/a\r\nX-Injected: 1", "https://h\xc3\xa9.example/"}) {
        EXPECT_FALSE(parse_login_url(url).has_value()) << url;
    }
}

// A file system that holds only the given paths, and an environment of the given variables.
TrustLocations locations(const std::map<std::string, std::string>& env, const std::set<std::string>& paths) {
    return system_trust_locations(
        [&](const char* name) -> std::optional<std::string> {
            const auto it = env.find(name);
            if (it == env.end()) return std::nullopt;
            return it->second;
        },
        [&](const std::string& p) { return paths.count(p) != 0; });
}

TEST(TrustStore, FindsTheBundleWhereTheDistributionKeepsIt) {
    const std::string own_file = X509_get_default_cert_file();
    const std::string own_dir = X509_get_default_cert_dir();
    const struct {
        const char* what;
        std::map<std::string, std::string> env;
        std::set<std::string> paths;
        TrustLocations want;
    } cases[] = {
        {"OpenSSL's own defaults exist", {}, {own_file, own_dir, "/etc/ssl/certs/ca-certificates.crt"},
         {{own_file}, {own_dir}}},
        {"Debian-like", {}, {"/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/certs"},
         {{"/etc/ssl/certs/ca-certificates.crt"}, {"/etc/ssl/certs"}}},
        {"Fedora-like", {}, {"/etc/pki/tls/certs/ca-bundle.crt", "/etc/pki/tls/certs"},
         {{"/etc/pki/tls/certs/ca-bundle.crt"}, {"/etc/pki/tls/certs"}}},
        {"openSUSE-like", {}, {"/etc/ssl/ca-bundle.pem", "/etc/ssl/certs"}, {{"/etc/ssl/ca-bundle.pem"}, {"/etc/ssl/certs"}}},
        {"Alpine-like", {}, {"/etc/ssl/cert.pem"}, {{"/etc/ssl/cert.pem"}, {}}},
        {"nothing anywhere", {}, {}, {}},
        // The variables replace the defaults even where those exist, and even when they
        // name nothing that exists, as they do for OpenSSL.
        {"variables set", {{"SSL_CERT_FILE", "/opt/ca.pem"}, {"SSL_CERT_DIR", "/a:/b::/c"}},
         {own_file, own_dir, "/etc/ssl/certs/ca-certificates.crt"}, {{"/opt/ca.pem"}, {"/a", "/b", "/c"}}},
        {"only the directory set", {{"SSL_CERT_DIR", "/a"}}, {"/etc/pki/tls/certs/ca-bundle.crt"},
         {{"/etc/pki/tls/certs/ca-bundle.crt"}, {"/a"}}},
    };
    for (const auto& c : cases) {
        const auto got = locations(c.env, c.paths);
        EXPECT_EQ(got.files, c.want.files) << c.what;
        EXPECT_EQ(got.dirs, c.want.dirs) << c.what;
    }
}


// A self-signed certificate named `cn`, with its key for the revocation lists it issues.
struct Authority {
    TestKey key;
    TestCert cert;
    explicit Authority(const char* cn) : cert(key, -60, 3600, cn) {}
    std::string pem() const { return cert.pem(); }
    std::string crl_pem() const { return cert.crl_pem(key); }
};

// The certificates' common names and the number of revocation lists in `store`.
std::pair<std::set<std::string>, int> contents(X509_STORE* store) {
    std::pair<std::set<std::string>, int> out;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509_OBJECT* o = sk_X509_OBJECT_value(objects, i);
        if (X509_OBJECT_get_type(o) == X509_LU_CRL) {
            ++out.second;
        } else if (X509* cert = X509_OBJECT_get0_X509(o)) {
            char cn[64] = {};
            X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
            out.first.insert(cn);
        }
    }
    return out;
}

std::pair<std::set<std::string>, int> contents(const PemSet& set, int* added = nullptr) {
    X509_STORE* store = X509_STORE_new();
    const int n = set.add_to(store);
    if (added != nullptr) *added = n;
    auto out = contents(store);
    X509_STORE_free(store);
    return out;
}

using Names = std::set<std::string>;

TEST(TrustAnchors, ABundleFileIsParsedOnceAndAgainWhenItChanges) {
    const Authority a("a"), b("b"), c("c");
    const std::string dir = corvexa::test_support::make_temp_dir("pem_bundle_");
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/bundle.pem";
    const auto write = [](const std::string& to, const std::string& text) {
        std::ofstream(to, std::ios::binary | std::ios::trunc) << text;
    };
    write(path, a.pem() + b.pem() + a.crl_pem());

    const auto first = pem_bundle_file(path);
    ASSERT_NE(first, nullptr);
    int added = 0;
    EXPECT_EQ(contents(*first, &added), std::pair(Names{"a", "b"}, 1));  // the revocation list too
    EXPECT_EQ(added, 2);
    EXPECT_EQ(pem_bundle_file(path), first);  // unchanged: the same set

    // Rewritten where it is (the same inode, another size), then replaced by a rename (the
    // way the distributions' tools install a bundle): each version is read again.
    write(path, c.pem());
    const auto rewritten = pem_bundle_file(path);
    ASSERT_NE(rewritten, nullptr);
    EXPECT_EQ(contents(*rewritten), std::pair(Names{"c"}, 0));
    write(dir + "/next.pem", b.pem() + c.pem());
    ASSERT_EQ(std::rename((dir + "/next.pem").c_str(), path.c_str()), 0);
    const auto renamed = pem_bundle_file(path);
    ASSERT_NE(renamed, nullptr);
    EXPECT_EQ(contents(*renamed), std::pair(Names{"b", "c"}, 0));
    EXPECT_EQ(pem_bundle_file(path), renamed);
    EXPECT_EQ(contents(*first), std::pair(Names{"a", "b"}, 1));  // a set handed out stays as it was

    // What is no regular file is left to the caller, a FIFO without waiting for a writer.
    ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
    for (const std::string& other : {dir + "/missing.pem", dir, dir + "/fifo"})
        EXPECT_EQ(pem_bundle_file(other), nullptr) << other;
    // A file with a block that cannot be read is no set (OpenSSL's own load of it, which
    // the caller makes instead, loads none of it either).
    write(path, a.pem() + "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
    EXPECT_EQ(pem_bundle_file(path), nullptr);
    std::filesystem::remove_all(dir);
}

TEST(TrustAnchors, ALastingTextIsParsedOnceWhenEveryCertificateInItWasRead) {
    const Authority a("a"), b("b");
    static std::string whole, cut;
    whole = a.pem() + b.pem();
    cut = a.pem() + "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n" + b.pem();

    const PemSet read = PemSet::certificates(whole);
    EXPECT_TRUE(read.complete());
    EXPECT_EQ(contents(read), std::pair(Names{"a", "b"}, 0));
    const auto kept = lasting_pem_certificates(whole);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(lasting_pem_certificates(whole), kept);

    // The unreadable block ends the reading; a set short of a certificate is not kept.
    const PemSet short_one = PemSet::certificates(cut);
    EXPECT_FALSE(short_one.complete());
    EXPECT_EQ(contents(short_one), std::pair(Names{"a"}, 0));
    const auto once = lasting_pem_certificates(cut);
    ASSERT_NE(once, nullptr);
    EXPECT_FALSE(once->complete());
    EXPECT_NE(lasting_pem_certificates(cut), once);

    EXPECT_EQ(PemSet::certificates("").size(), 0u);
    EXPECT_TRUE(PemSet::certificates("").complete());
}

}  // namespace login_transport
