#include "corvexa/util/crypto_provider.hpp"

#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <mutex>

namespace corvexa::util {

namespace {
// The provider handle, held for the life of the process. Never read; `used` keeps the
// store, so leak checkers find the provider reachable instead of lost.
[[gnu::used]] OSSL_PROVIDER* default_provider = nullptr;
}  // namespace

bool install_crypto_provider() noexcept {
    static std::once_flag once;
    bool installed_here = false;
    std::call_once(once, [&]() noexcept {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        // Keep the fallback so a configuration file's providers still load.
        default_provider = OSSL_PROVIDER_try_load(nullptr, "default", 1);
        installed_here = true;
    });
    return installed_here;
}

}  // namespace corvexa::util
