#include "corvexa/orva/decode/row_parts.hpp"

namespace corvexa::orva::decode {

namespace {

thread_local RowHelpers* t_helpers = nullptr;

}  // namespace

RowHelperScope::RowHelperScope(RowHelpers& helpers) noexcept : previous_(t_helpers) { t_helpers = &helpers; }

RowHelperScope::~RowHelperScope() { t_helpers = previous_; }

RowHelpers* row_helpers() noexcept { return t_helpers; }

}  // namespace corvexa::orva::decode
