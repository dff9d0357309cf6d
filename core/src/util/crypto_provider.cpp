#include "corvexa/util/crypto_provider.hpp"

#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <mutex>

namespace corvexa::util {

bool install_crypto_provider() noexcept {
    static std::once_flag once;
    // The provider handle, held for the life of the process.
    static OSSL_PROVIDER* held = nullptr;
    bool installed_here = false;
    std::call_once(once, [&]() noexcept {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        // Keep the fallback so a configuration file's providers still load.
        held = OSSL_PROVIDER_try_load(nullptr, "default", 1);
        installed_here = true;
    });
    return installed_here;
}

}  // namespace corvexa::util
