// The body of a login answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth/response_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto response = corvexa::auth::detail::read_auth_response(body);
    if (response && response->user) (void)response->user->max_concurrent_requests();
    return 0;
}
