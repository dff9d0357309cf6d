#pragma once

namespace corvexa::util {

// A visitor built from several lambdas, for std::visit over a variant.
template <class... Fs>
struct overloaded : Fs... {
    using Fs::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang before 17).
template <class... Fs>
overloaded(Fs...) -> overloaded<Fs...>;

}  // namespace corvexa::util
