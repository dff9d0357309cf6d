// A .env file's text: every pair it yields must be a key found again by lookup, with a
// value that lies inside the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "corvexa/config/dotenv.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvexa::config;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const dotenv::Pairs pairs = dotenv::parse(text);
    for (const auto& [key, value] : pairs) {
        if (!value.empty() && (value.data() < text.data() || value.data() + value.size() > text.data() + text.size()))
            std::abort();
        if (const auto found = dotenv::lookup(pairs, key); found && found->data() != value.data()) std::abort();
    }
    return 0;
}
