#pragma once

namespace corvexa::util {

// A visitor built from several lambdas, for std::visit over a variant.
template <class... Fs>
struct overloaded : Fs... {
    using Fs::operator()...;
};

}  // namespace corvexa::util
