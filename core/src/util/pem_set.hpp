#pragma once
// Certificates read from PEM once and shared by the TLS contexts built from them. OpenSSL 3
// decodes a certificate's public key through its provider lookups, about a third of a
// millisecond a certificate, so a bundle of 150 roots read anew for each context costs
// every login, and every client whose channels use TLS, some 50 ms of CPU. Adding a parsed
// set to a context's store only takes references to its objects, which OpenSSL shares
// between threads and contexts.
#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvexa::util {

class PemSet {
public:
    // The certificates of `pem` in their order, read as PEM_read_bio_X509 reads them one
    // after the other: the first block it cannot read ends them. `complete` is false when
    // the text holds more certificate blocks than were read, and `short_of_memory` too
    // when the read ended for lack of memory rather than at a block it could not read.
    // Never throws: what could not be allocated is left out.
    static PemSet certificates(std::string_view pem) noexcept;

    // Adds each certificate and revocation list to `store` in the order they were read, as
    // X509_STORE_add_cert and X509_STORE_add_crl do; returns how many certificates the
    // store took.
    int add_to(X509_STORE* store) const noexcept;

    std::size_t size() const noexcept { return entries_.size(); }
    bool complete() const noexcept { return complete_; }
    bool short_of_memory() const noexcept { return short_of_memory_; }

private:
    friend std::shared_ptr<const PemSet> pem_bundle_file(const std::string& path) noexcept;
    // The certificates and revocation lists of the PEM at `bio`, as X509_STORE_load_file
    // reads a file: null when any of it cannot be read, as that loads nothing.
    static std::shared_ptr<const PemSet> read_bundle(BIO* bio) noexcept;
    struct Free {
        void operator()(X509* x) const noexcept;
        void operator()(X509_CRL* c) const noexcept;
    };
    // One PEM block: a certificate or a revocation list.
    struct Entry {
        std::unique_ptr<X509, Free> cert;
        std::unique_ptr<X509_CRL, Free> crl;
    };
    std::vector<Entry> entries_;
    bool complete_ = true;
    bool short_of_memory_ = false;
};

// How many certificate blocks `pem` holds: its "-----BEGIN CERTIFICATE-----" lines.
std::size_t certificate_blocks(std::string_view pem) noexcept;

// The next certificate of `bio` (PEM_read_bio_X509): null at the end or at a failure. One
// whose key the decoder had no memory to read lacks it for good, and every chain it anchors
// would fail: it is dropped, null is returned and `short_of_memory` set.
X509* read_pem_certificate(BIO* bio, bool& short_of_memory) noexcept;

// The certificates and revocation lists of the PEM bundle at `path`, as
// X509_STORE_load_file reads them, parsed again only when the path names another file or
// the file has changed (its device, inode, size, modification or change time). Null when
// the path is no regular file that can be opened and read whole, or memory runs short: the
// caller then loads the path itself, as it would without the cache.
std::shared_ptr<const PemSet> pem_bundle_file(const std::string& path) noexcept;

// The certificates of `pem`, text that lives as long as the process (the compiled-in
// roots), parsed on the first call and shared after it. A parse that read fewer
// certificates than the text holds is handed out once and not kept, so a first call short
// of memory does not leave the process with part of the set. Null when memory runs short.
std::shared_ptr<const PemSet> lasting_pem_certificates(std::string_view pem) noexcept;

}  // namespace corvexa::util
