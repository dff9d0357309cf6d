#include "corvexa/kvbe/price.hpp"

#include <fmt/format.h>

namespace corvexa::kvbe {

std::string PriceError::display() const {
    return fmt::format("price_type {} outside valid range [0, {}]", price_type, static_cast<int>(MAX_PRICE_TYPE));
}

}  // namespace corvexa::kvbe
