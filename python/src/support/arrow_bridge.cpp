#include "support/arrow_bridge.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "corvexa/columnar/c_stream.hpp"
#include "support/errors.hpp"
#include "support/py_support.hpp"

namespace nb = nanobind;

namespace corvexa::python {

namespace {

// The capsule names of the Arrow C data interface's two structs.
template <class T>
constexpr const char* kCapsuleName = std::is_same_v<T, ArrowSchema> ? "arrow_schema" : "arrow_array";

// Releases the stream, and the batch it still holds unless get_next handed it out.
struct StreamGuard {
    ArrowArrayStream stream{};
    ~StreamGuard() {
        if (stream.release) stream.release(&stream);
    }
};

// A capsule's destructor: releases the schema or array unless pyarrow took it over (a
// taken one is marked released), then frees the struct.
template <class T>
void capsule_destructor(PyObject* capsule) {
    auto* p = static_cast<T*>(PyCapsule_GetPointer(capsule, kCapsuleName<T>));
    if (!p) {
        PyErr_Clear();
        return;
    }
    if (p->release) p->release(p);
    delete p;
}

// A struct of the Arrow C data interface, owned by the caller until handed to pyarrow.
template <class T>
struct Exported {
    std::unique_ptr<T> owned = std::make_unique<T>();
    ~Exported() {
        if (owned && owned->release) owned->release(owned.get());
    }
    // The capsule that owns it from now on ("arrow_schema" or "arrow_array").
    nb::object capsule() {
        PyObject* made = PyCapsule_New(owned.get(), kCapsuleName<T>, &capsule_destructor<T>);
        if (!made) throw nb::python_error();
        (void)owned.release();
        return nb::steal(made);
    }
};

// Whether `e` says that `package` itself is not installed, rather than that it was found
// and failed to import (a module it imports missing, a library it loads refused).
bool package_absent(const nb::python_error& e, const char* package) {
    if (!e.matches(PyExc_ModuleNotFoundError)) return false;
    const nb::object name = nb::getattr(e.value(), "name", nb::none());
    // Compared as code points: a name with no UTF-8 form (a lone surrogate) is no package's.
    return nb::isinstance<nb::str>(name) && PyUnicode_CompareWithASCIIString(name.ptr(), package) == 0;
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

// Every call out to pyarrow, pandas or polars below may give up the interpreter lock (a
// conversion does) and runs on whichever thread asked, a daemon thread included: each goes
// through the parked calls of py_support. The batch is imported as a batch, not through
// pyarrow's stream reader, whose deallocator gives up the lock too, where no unwind may
// pass: the finalising interpreter ending a daemon thread there aborts the process.
nb::object record_batch_to_pyarrow_batch(columnar::RecordBatch batch) {
    StreamGuard guard;
    columnar::export_record_batch_stream(std::move(batch), &guard.stream);
    Exported<ArrowSchema> schema;
    Exported<ArrowArray> array;
    if (guard.stream.get_schema(&guard.stream, schema.owned.get()) != 0 ||
        guard.stream.get_next(&guard.stream, array.owned.get()) != 0 || !array.owned->release) {
        PyErr_SetString(PyExc_RuntimeError, "the record batch could not be exported");
        throw nb::python_error();
    }
    const nb::object pyarrow = import_parked("pyarrow");
    const nb::object batch_type = pyarrow.attr("RecordBatch");
    if (nb::hasattr(batch_type, "_import_from_c_capsule")) {
        const nb::object schema_capsule = schema.capsule();
        const nb::object array_capsule = array.capsule();
        return call_method_parked(batch_type, "_import_from_c_capsule", {schema_capsule, array_capsule});
    }
    // pyarrow before the capsule interface: the structs' addresses; the import moves them.
    const nb::int_ array_address(reinterpret_cast<std::uintptr_t>(array.owned.get()));
    const nb::int_ schema_address(reinterpret_cast<std::uintptr_t>(schema.owned.get()));
    return call_method_parked(batch_type, "_import_from_c", {array_address, schema_address});
}

nb::object record_batch_to_pyarrow_table(columnar::RecordBatch batch) {
    const nb::object imported = record_batch_to_pyarrow_batch(std::move(batch));
    const nb::object table_type = import_parked("pyarrow").attr("Table");
    nb::list batches;
    batches.append(imported);
    return call_method_parked(table_type, "from_batches", {batches});
}

nb::object pyarrow_table_to_pandas(nb::object table) {
    try {
        return call_method_parked(table, "to_pandas");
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
        polars = import_parked("polars");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        if (!package_absent(e, "polars")) raise_failed_import(e, "polars", ".to_polars()");
        PyErr_SetString(PyExc_ImportError, "polars is not installed. Install it with: pip install corvexa-py[polars]");
        throw nb::python_error();
    }
    return call_method_parked(polars, "from_arrow", {table});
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
