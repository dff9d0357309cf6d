#pragma once
// One chunk handed to a Python per-chunk handler: the rows become a new list of row
// objects and `handler(rows)` runs as a delivery-handler call. Shared by the blocking
// `stream(handler)` (on the waiting thread) and `stream_async(handler)` (on a
// blocking-pool thread).
#include <nanobind/nanobind.h>


#include <cstddef>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "support/async_bridge.hpp"
#include "support/blocking.hpp"
#include "support/errors.hpp"
#include "historical/ticks/py_list.hpp"

namespace corvexa::python {

// Under the interpreter lock. `check(result)` sees the handler's result while the call
// still counts as a delivery-handler call and may throw a Python error; the result is
// released before the depth is lowered. Returns the exception the conversion, the call
// or the check ended with (the very object raised; memory the conversion could not get,
// a MemoryError naming the chunk's rows), else nothing.
template <class T, class Check>
std::optional<PyErr> call_chunk_handler(nanobind::handle handler, Ticks<T>&& chunk, Check check) {
    const std::size_t row_count = chunk.rows.size();
    try {
        nanobind::list rows = ticks_vec_to_pylist<T>(std::move(chunk));
        // Ended inside the handler by the finalizing interpreter, this thread unwinds without
        // the lock: the rows stay with it. A guard, not a catch and rethrow of the unwind,
        // which the address sanitizer's runtime cannot follow there.
        struct KeptAtFinalize {
            nanobind::list& rows;
            ~KeptAtFinalize() {
                if (ended_by_finalizer()) (void)rows.release();
            }
        } kept{rows};
        DeliveryHandlerCall in_handler;
        nanobind::object result = handler(rows);
        check(result);
        return std::nullopt;
    } catch (nanobind::python_error& e) {
        return async_runtime::pyerr_from_python_error(e);
    } catch (const nanobind::builtin_exception& e) {
        return async_runtime::pyerr_from_builtin(e);
    } catch (const std::bad_alloc&) {
        return PyErr(PyExc_MemoryError, "could not allocate memory to convert a chunk of " +
                                            std::to_string(row_count) + " rows for the handler");
    } catch (const std::exception& e) {
        return PyErr(PyExc_RuntimeError, e.what());
    }
}

}  // namespace corvexa::python
