#pragma once
// Hand-off of Arrow record batches to pyarrow, and of pyarrow tables to pandas and
// polars. pyarrow, pandas and polars are imported only here, when a call needs them.
#include <nanobind/nanobind.h>

#include <span>
#include <string>
#include <string_view>

#include "corvexa/columnar/record_batch.hpp"
#include "corvexa/error.hpp"

namespace corvexa::python {

// The pyarrow.RecordBatch of `batch`, through the Arrow C data interface (capsules named
// "arrow_schema" and "arrow_array" when pyarrow offers the capsule import, else the
// structs' addresses), and the one-batch pyarrow.Table of it. Need the interpreter lock.
// pyarrow's own exceptions pass unchanged; the batch is freed on every path on which
// pyarrow did not take it.
nanobind::object record_batch_to_pyarrow_batch(columnar::RecordBatch batch);
nanobind::object record_batch_to_pyarrow_table(columnar::RecordBatch batch);

// table.to_pandas(). pandas not installed raises the "pandas is required" ImportError;
// pandas there but failing to import (a module it needs missing, a library it loads
// refused) raises "pandas failed to import for .to_pandas() (...)", an ImportError whose
// __cause__ is the failure.
nanobind::object pyarrow_table_to_pandas(nanobind::object table);

// polars.from_arrow(table). polars not installed raises the "polars is not installed"
// ImportError; polars failing to import, "polars failed to import for .to_polars() (...)"
// with the failure as its __cause__. Other exceptions of its import pass unchanged.
nanobind::object pyarrow_table_to_polars(nanobind::object table);

// The one-column table (Utf8, not nullable, named `column_name`) of `strings`, built with
// the interpreter lock held.
nanobind::object string_list_slice_to_arrow_table(std::span<const std::string> strings, std::string_view column_name);

// The stub signatures of the conversion methods of a list class.
inline constexpr const char* kToArrowSig = "def to_arrow(self) -> pyarrow.Table";
inline constexpr const char* kToPandasSig = "def to_pandas(self) -> pandas.DataFrame";
inline constexpr const char* kToPolarsSig = "def to_polars(self) -> polars.DataFrame";

// Raises the RuntimeError of a refused batch: the Arrow error's text, nothing added; the
// MemoryError of a batch whose memory was refused.
[[noreturn]] void raise_arrow_error(const Error& e);

}  // namespace corvexa::python
