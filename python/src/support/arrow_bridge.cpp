#include "support/arrow_bridge.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include "corvexa/columnar/c_stream.hpp"
#include "support/errors.hpp"

namespace nb = nanobind;

namespace corvexa::python {

namespace {

constexpr const char* kStreamCapsule = "arrow_array_stream";

// Releases the stream unless pyarrow took it over (a taken stream is marked released).
struct StreamGuard {
    ArrowArrayStream stream{};
    ~StreamGuard() {
        if (stream.release) stream.release(&stream);
    }
};

void capsule_destructor(PyObject* capsule) {
    auto* s = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, kStreamCapsule));
    if (!s) {
        PyErr_Clear();
        return;
    }
    if (s->release) s->release(s);
    delete s;
}

// Whether `e` says that `package` itself is not installed, rather than that it was found
// and failed to import (a module it imports missing, a library it loads refused).
bool package_absent(const nb::python_error& e, const char* package) {
    if (!e.matches(PyExc_ModuleNotFoundError)) return false;
    const nb::object name = nb::getattr(e.value(), "name", nb::none());
    return nb::isinstance<nb::str>(name) && std::string_view(nb::borrow<nb::str>(name).c_str()) == package;
}

// The ImportError of a package that is there but failed to import, `e` as its cause.
[[noreturn]] void raise_failed_import(nb::python_error& e, const char* package, const char* method) {
    const nb::object type_name = nb::getattr(e.type(), "__name__", nb::str("ImportError"));
    nb::raise_from(e, PyExc_ImportError, "%s failed to import for %s (%S: %S)", package, method, type_name.ptr(),
                   e.value().ptr());
}

}  // namespace

void raise_arrow_error(const Error& e) {
    if (e.is<Error::OutOfMemory>()) to_py_err(e).raise();
    const auto text = columnar::arrow_error_text(e);
    const std::string message = text.empty() ? e.display() : std::string(text);
    PyErr_SetString(PyExc_RuntimeError, message.c_str());
    throw nb::python_error();
}

nb::object record_batch_to_pyarrow_table(columnar::RecordBatch batch) {
    StreamGuard guard;
    columnar::export_record_batch_stream(std::move(batch), &guard.stream);
    nb::module_ pyarrow = nb::module_::import_("pyarrow");
    nb::object reader_type = pyarrow.attr("RecordBatchReader");
    nb::object reader;
    if (nb::hasattr(reader_type, "_import_from_c_capsule")) {
        auto* heap = new ArrowArrayStream(guard.stream);
        guard.stream.release = nullptr;
        PyObject* capsule = PyCapsule_New(heap, kStreamCapsule, &capsule_destructor);
        if (!capsule) {
            heap->release(heap);
            delete heap;
            throw nb::python_error();
        }
        reader = reader_type.attr("_import_from_c_capsule")(nb::steal(capsule));
    } else {
        reader = reader_type.attr("_import_from_c")(reinterpret_cast<std::uintptr_t>(&guard.stream));
    }
    return reader.attr("read_all")();
}

nb::object pyarrow_table_to_pandas(nb::object table) {
    try {
        return table.attr("to_pandas")();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        if (!package_absent(e, "pandas")) raise_failed_import(e, "pandas", ".to_pandas()");
    }
    PyErr_SetString(PyExc_ImportError,
                    "pandas is required for .to_pandas(). Install with: pip install corvexa-py[pandas]");
    throw nb::python_error();
}

nb::object pyarrow_table_to_polars(nb::object table) {
    nb::object polars;
    try {
        polars = nb::module_::import_("polars");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        if (!package_absent(e, "polars")) raise_failed_import(e, "polars", ".to_polars()");
        PyErr_SetString(PyExc_ImportError, "polars is not installed. Install it with: pip install corvexa-py[polars]");
        throw nb::python_error();
    }
    return polars.attr("from_arrow")(std::move(table));
}

nb::object string_list_slice_to_arrow_table(std::span<const std::string> strings, std::string_view column_name) {
    columnar::ColumnBuilder b(columnar::ArrowType::Utf8, false, strings.size());
    for (const auto& s : strings) b.append(std::string_view{s});
    auto col = std::move(b).finish();
    if (!col) raise_arrow_error(col.error());
    std::vector<columnar::Column> cols;
    cols.push_back(std::move(*col));
    auto batch = columnar::RecordBatch::make({columnar::Field{std::string(column_name), columnar::ArrowType::Utf8, false}},
                                             std::move(cols));
    if (!batch) raise_arrow_error(batch.error());
    return record_batch_to_pyarrow_table(std::move(*batch));
}

}  // namespace corvexa::python
