#pragma once
// The pieces every generated endpoint binding (python/endpoints/*.cpp under the generated
// folder) is made of: the view's blocking, awaitable and builder-factory methods, and the
// endpoint's builder class with its setters and terminals. The generated code gives each
// its nanobind argument declarations, typed signature and docstring, so the signature a
// call binds by is the one its docstring and the stub show.
#include <nanobind/nanobind.h>

#include <array>
#include <cstddef>
#include <utility>

#include "corvexa/gen/ticks.hpp"
#include "historical/endpoint_args.hpp"
#include "client_ref.hpp"
#include "historical/endpoint_pulls.hpp"
#include "market_data_view.hpp"
#include "support/py_support.hpp"

namespace corvexa::python {

namespace nb = nanobind;

// Shared holds by the run methods, or one exclusive hold by a setter (-1).
struct BorrowState {
    int holds = 0;
};

// A setter's exclusive hold, taken before its value is converted: Python code that the
// conversion runs (a `strftime`, a `value` property) finds the builder busy.
class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(BorrowState& s) : s_(s) {
        if (s_.holds != 0) throw nb::builtin_exception(nb::exception_type::runtime_error, "Already borrowed");
        s_.holds = -1;
    }
    ~ExclusiveBorrow() { s_.holds = 0; }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

private:
    BorrowState& s_;
};

class SharedBorrow {
public:
    explicit SharedBorrow(BorrowState& s) : s_(s) {
        if (s_.holds < 0) throw nb::builtin_exception(nb::exception_type::runtime_error, "Already mutably borrowed");
        ++s_.holds;
    }
    ~SharedBorrow() { --s_.holds; }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;

private:
    BorrowState& s_;
};

template <class B>
struct PyEndpointBuilder {
    const EndpointRow* row;
    ClientRef client;  // the client of the view it was made by
    RequestArgs args;
    BorrowState borrow;
};

// One Python argument per parameter, converted by the row once bound.
template <std::size_t>
using ArgHandle = nb::handle;

enum class Pull { Blocking, Awaitable };

// `<endpoint>(required..., *, keyword...)`, the blocking pull, or `<endpoint>_async(...)`,
// the same pull as an awaitable; both give the typed list, or a plain list for Rows::Plain.
template <class B, Pull P, Rows R, std::size_t... I, class... Extra>
void def_list(nb::class_<MarketDataView>& view, const char* name, const EndpointRow& row, std::index_sequence<I...>,
              const Extra&... extra) {
    view.def(
        name,
        [&row](const MarketDataView& self, ArgHandle<I>... args) {
            const std::array<nb::handle, sizeof...(I)> bound{args...};
            using T = typename B::Row;
            if constexpr (P == Pull::Awaitable) return run_list_async<T, R>(self.client.core(), row, convert_arguments(row, bound));
            else return run_list<T, R>(self.client.core(), row, convert_arguments(row, bound));
        },
        extra...);
}

// `<endpoint>_builder(required...)`: a builder with the required values and every
// keyword-only one absent.
template <class B, std::size_t... I, class... Extra>
void def_factory(nb::class_<MarketDataView>& view, const char* name, const EndpointRow& row,
                 std::index_sequence<I...>, const Extra&... extra) {
    view.def(
        name,
        [&row](const MarketDataView& self, ArgHandle<I>... args) {
            const std::array<nb::handle, sizeof...(I)> bound{args...};
            const EndpointRow required_only{row.name, row.required, {}, row.fans_out, row.required_coercions, {}};
            RequestArgs converted = convert_arguments(required_only, bound);
            converted.optional.resize(row.optional.size());
            return PyEndpointBuilder<B>{&row, self.client, std::move(converted), {}};
        },
        extra...);
}

template <class B>
nb::class_<PyEndpointBuilder<B>> def_builder_class(nb::module_& m, const char* name, const char* doc) {
    return nb::class_<PyEndpointBuilder<B>>(
        m, name, nb::is_final(), nb::type_slots(kTraverseSlots<PyEndpointBuilder<B>, client_holder_refs<PyEndpointBuilder<B>>>),
        doc);
}

// Where a setter stores its converted value: a required text or a keyword-only value.
struct SetterSlot {
    bool required;
    std::size_t index;
    Coercion coercion;
};

template <class Py>
void def_setter(nb::class_<Py>& cls, const char* name, SetterSlot slot, nb::sig sig, const char* doc) {
    cls.def(
        name,
        // The note names the setter's parameter, `value`; a bad entry of a sequence is named
        // by the setter (`symbols[1]`), as the endpoint's own argument of that name names it.
        // `name` is the generated table's literal.
        [slot, name](Py& self, nb::handle value) {
            ExclusiveBorrow hold(self.borrow);
            ParamValue v = coerce_as(slot.coercion, value, "value", name);
            if (slot.required) store_required(self.args, slot.index, std::move(v));
            else self.args.optional[slot.index] = std::move(v);
            return nb::find(self);
        },
        nb::arg("value").none(), sig, doc);
}

// `list` and `list_async`, the terminals of every builder class.
template <class B>
void def_list_terminals(nb::class_<PyEndpointBuilder<B>>& cls, nb::sig list_sig, const char* list_doc,
                        nb::sig list_async_sig, const char* list_async_doc) {
    using Py = PyEndpointBuilder<B>;
    cls.def(
        "list",
        [](Py& self) {
            SharedBorrow hold(self.borrow);
            return run_list<typename B::Row>(self.client.core(), *self.row, self.args);
        },
        list_sig, list_doc);
    cls.def(
        "list_async",
        [](Py& self) {
            SharedBorrow hold(self.borrow);
            return run_list_async<typename B::Row>(self.client.core(), *self.row, self.args);
        },
        list_async_sig, list_async_doc);
}

// `list`, `list_async`, `stream(handler)` and `stream_async(handler)`.
template <class B>
void def_terminals(nb::class_<PyEndpointBuilder<B>>& cls, nb::sig list_sig, const char* list_doc,
                   nb::sig list_async_sig, const char* list_async_doc, nb::sig stream_sig, const char* stream_doc,
                   nb::sig stream_async_sig, const char* stream_async_doc) {
    using Py = PyEndpointBuilder<B>;
    def_list_terminals(cls, std::move(list_sig), list_doc, std::move(list_async_sig), list_async_doc);
    cls.def(
        "stream",
        [](Py& self, nb::handle handler) {
            SharedBorrow hold(self.borrow);
            run_stream<typename B::Row>(self.client.core(), *self.row, self.args, handler);
        },
        nb::arg("handler").none(), stream_sig, stream_doc);
    cls.def(
        "stream_async",
        [](Py& self, nb::handle handler) {
            SharedBorrow hold(self.borrow);
            return run_stream_async<typename B::Row>(self.client.core(), *self.row, self.args, handler);
        },
        nb::arg("handler").none(), stream_async_sig, stream_async_doc);
}

}  // namespace corvexa::python
