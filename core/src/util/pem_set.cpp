#include "pem_set.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "corvexa/util/crypto_provider.hpp"
#include "corvexa/util/kept/lasting.hpp"
#include "corvexa/util/library_mutex.hpp"
#include "util/tls_context_failure.hpp"

namespace corvexa::util {

namespace {

// What tells one version of a file from another without reading it.
struct FileKey {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long mtime_sec = 0, mtime_nsec = 0, ctime_sec = 0, ctime_nsec = 0;
    bool operator==(const FileKey&) const = default;
};

FileKey key_of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
            st.st_ctim.tv_nsec};
}

// The parsed sets of the process, kept for its life: the bundle files by path, the
// lasting texts by where they start.
struct PemCache {
    util::Mutex mu;
    std::map<std::string, std::pair<FileKey, std::shared_ptr<const PemSet>>, std::less<>> files;
    std::map<const char*, std::shared_ptr<const PemSet>> texts;
};

PemCache& pem_cache() {
    static PemCache& cache = make_lasting<PemCache, pem_cache, HandBack::no>();
    return cache;
}

// The cache, or null when it cannot be made yet (short of memory; the next call tries again).
PemCache* cache_if_made() noexcept {
    try {
        return &pem_cache();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

std::size_t certificate_blocks(std::string_view pem) noexcept {
    constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    std::size_t n = 0;
    for (std::size_t pos = 0; (pos = pem.find(kBegin, pos)) != std::string_view::npos; pos += kBegin.size()) ++n;
    return n;
}

X509* read_pem_certificate(BIO* bio, bool& short_of_memory) noexcept {
    const std::uint64_t refused = openssl_allocations_refused_here();
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (cert == nullptr || openssl_allocations_refused_here() == refused || X509_get0_pubkey(cert) != nullptr) return cert;
    X509_free(cert);
    short_of_memory = true;
    return nullptr;
}

void PemSet::Free::operator()(X509* x) const noexcept { X509_free(x); }
void PemSet::Free::operator()(X509_CRL* c) const noexcept { X509_CRL_free(c); }

PemSet PemSet::certificates(std::string_view pem) noexcept {
    PemSet out;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(std::min<std::size_t>(pem.size(), INT_MAX)));
    bool memory = bio == nullptr;
    if (bio != nullptr) {
        try {
            while (X509* cert = read_pem_certificate(bio, memory)) {
                std::unique_ptr<X509, Free> owned(cert);
                out.entries_.push_back(Entry{std::move(owned), nullptr});
            }
        } catch (const std::bad_alloc&) {
            memory = true;
        }
        BIO_free(bio);
    }
    out.complete_ = out.entries_.size() >= certificate_blocks(pem);
    // The read that ends a whole text leaves "no start line"; one that ends early says why.
    if (!out.complete_ && !memory) {
        try {
            std::string other;
            const std::optional<Error> why = tls_context_failure("", other);
            memory = why && why->is<Error::OutOfMemory>();
        } catch (const std::bad_alloc&) {
            memory = true;
        }
    }
    ERR_clear_error();
    out.short_of_memory_ = !out.complete_ && memory;
    return out;
}

int PemSet::add_to(X509_STORE* store) const noexcept {
    int added = 0;
    for (const Entry& e : entries_) {
        if (e.cert && X509_STORE_add_cert(store, e.cert.get()) == 1) ++added;
        if (e.crl) X509_STORE_add_crl(store, e.crl.get());
    }
    return added;
}

std::shared_ptr<const PemSet> PemSet::read_bundle(BIO* bio) noexcept {
    const std::uint64_t refused = openssl_allocations_refused_here();
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio_ex(bio, nullptr, nullptr, const_cast<char*>(""), nullptr, nullptr);
    if (infos == nullptr) return nullptr;
    // A certificate whose key the decoder had no memory to read lacks it for good: such a
    // read is none, and is not kept.
    for (int i = 0; openssl_allocations_refused_here() != refused && i < sk_X509_INFO_num(infos); ++i) {
        const X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509 != nullptr && X509_get0_pubkey(info->x509) == nullptr) {
            sk_X509_INFO_pop_free(infos, X509_INFO_free);
            return nullptr;
        }
    }
    std::shared_ptr<PemSet> out;
    try {
        out = std::make_shared<PemSet>();
        out->entries_.reserve(static_cast<std::size_t>(sk_X509_INFO_num(infos)));
        for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
            X509_INFO* info = sk_X509_INFO_value(infos, i);
            Entry e;
            if (info->x509 != nullptr) {
                e.cert.reset(info->x509);
                info->x509 = nullptr;
            }
            if (info->crl != nullptr) {
                e.crl.reset(info->crl);
                info->crl = nullptr;
            }
            if (e.cert || e.crl) out->entries_.push_back(std::move(e));  // reserved: never throws
        }
    } catch (const std::bad_alloc&) {
        out.reset();
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    return out;
}

std::shared_ptr<const PemSet> pem_bundle_file(const std::string& path) noexcept {
    struct stat st {};
    PemCache* const made = cache_if_made();
    if (made == nullptr || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    PemCache& cache = *made;
    {
        std::lock_guard lock(cache.mu);
        if (auto it = cache.files.find(path); it != cache.files.end() && it->second.first == key_of(st))
            return it->second.second;
    }
    // The key is taken from the file that is read, so a file replaced meanwhile is read
    // again at the next call. Opened without blocking: a FIFO put at the path is passed
    // over below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, "r");
    if (file == nullptr) {
        ::close(fd);
        return nullptr;
    }
    BIO* bio = BIO_new_fp(file, BIO_CLOSE);
    if (bio == nullptr) {
        std::fclose(file);
        ERR_clear_error();
        return nullptr;
    }
    std::shared_ptr<const PemSet> parsed = PemSet::read_bundle(bio);
    BIO_free(bio);
    ERR_clear_error();
    if (!parsed) return nullptr;
    try {
        std::lock_guard lock(cache.mu);
        cache.files.insert_or_assign(path, std::pair{key_of(st), parsed});
    } catch (const std::bad_alloc&) {  // not kept: read again next time
    }
    return parsed;
}

std::shared_ptr<const PemSet> lasting_pem_certificates(std::string_view pem) noexcept {
    PemCache* const made = cache_if_made();
    if (made == nullptr) return nullptr;
    PemCache& cache = *made;
    {
        std::lock_guard lock(cache.mu);
        if (auto it = cache.texts.find(pem.data()); it != cache.texts.end()) return it->second;
    }
    std::shared_ptr<const PemSet> parsed;
    try {
        parsed = std::make_shared<const PemSet>(PemSet::certificates(pem));
        if (parsed->complete()) {
            std::lock_guard lock(cache.mu);
            cache.texts.try_emplace(pem.data(), parsed);
        }
    } catch (const std::bad_alloc&) {  // what was parsed, if anything, is handed out and not kept
    }
    return parsed;
}

}  // namespace corvexa::util
