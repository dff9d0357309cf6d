#pragma once
// The record types of historical results (generated from the tick table). Every record
// except OptionContract is aligned to one cache line; fields start zeroed and a column
// the response lacked stays zero (see ColumnPresence for what was carried).
#include "corvexa/gen/ticks.hpp"
