#pragma once
// The Arrow field of every column of a record type, as the generated TickArrow<T> lists
// them (tools/tables/ticks.toml, [arrow]): index i describes TickTraits<T>::columns[i].
#include <array>
#include <string_view>

#include "corvexa/columnar/record_batch.hpp"

namespace corvexa::columnar {

struct FieldSpec {
    std::string_view name;
    ArrowType type;
    bool nullable;
};

template <class T>
struct TickArrow;

}  // namespace corvexa::columnar
