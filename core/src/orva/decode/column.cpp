#include "corvexa/orva/decode/column.hpp"

#include <string>

namespace corvexa::orva::decode::column_detail {

DecodeError at_row(DecodeError e, std::string_view header, std::size_t row) {
    if (auto* m = std::get_if<DecodeError::TypeMismatch>(&e.v))
        return {DecodeError::ColumnTypeMismatch{std::string(header), m->column, row, std::move(m->expected),
                                                std::move(m->observed)}};
    return e;
}

}  // namespace corvexa::orva::decode::column_detail
