// `Client.streaming(callback)` and `StreamingClient.streaming(callback)`: one callback
// registration as a `with` block, with the owner's streaming methods reachable through it.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>

#include "client.hpp"
#include "support/collector.hpp"
#include "support/py_support.hpp"
#include "streaming/stream_delivery.hpp"
#include "streaming/streaming_client.hpp"

namespace nb = nanobind;

namespace corvexa::python {

namespace {

struct PyStreamingSession {
    nb::object owner;
    bool owner_is_client = false;
    nb::object callback;  // emptied by __exit__
};

// The object that streams for the session: a fresh stream view of a Client, or the
// standalone client itself.
nb::object streaming_target(const PyStreamingSession& s) {
    return s.owner_is_client ? s.owner.attr("stream") : s.owner;
}

nb::object enter(nb::handle self) {
    auto& s = nb::cast<PyStreamingSession&>(self);
    if (!s.callback.is_valid())
        throw nb::builtin_exception(nb::exception_type::runtime_error,
                                    "StreamingSession callback already consumed -- one session enters at most once");
    streaming_target(s).attr("start_streaming")(s.callback);
    return nb::borrow(self);
}

// Stops the client's session and waits for its consumer, both within one bound; a closed
// client has nothing to stop or drain.
bool stop_and_drain(PyClient& owner) {
    const ClientCorePtr core = owner.core_if_open();
    if (!core) return true;
    const auto deadline = drain_deadline();
    if (!stop_stream_until(*core, deadline)) return false;
    if (owner.is_closed()) return true;  // closed meanwhile: the close waited for the drain
    return without_gil([&] { return client::StreamSurface(*core->streaming).await_drain(time_left(deadline)); });
}

bool exit(PyStreamingSession& s) {
    const bool drained = s.owner_is_client ? stop_and_drain(nb::cast<PyClient&>(s.owner))
                                           : nb::cast<PyStreamingClient&>(s.owner).stop_and_drain();
    s.callback = nb::object();
    if (!drained && !warn_drain_timed_out()) throw nb::python_error();
    return false;
}

// The name is looked up as given: a NUL character in it is no end of the name.
nb::object forward(const PyStreamingSession& s, const nb::str& name) {
    if (s.owner_is_client) {
        nb::object view = s.owner.attr("stream");
        if (auto found = lookup_attr(view, name)) return *found;
    }
    return s.owner.attr(name);
}

// A session in a cycle with its callback (a module-level callback whose globals hold the
// session) goes with the cycle. The owner stays until the session goes: every method
// reaches the owner, and a cycle through it is broken at the callback or at the owner.
void session_refs(const PyStreamingSession& s, CollectorVisit& visit) {
    visit(s.owner.ptr());
    visit(s.callback.ptr());
}

void clear_session(PyStreamingSession& s) { s.callback = nb::object(); }

nb::object make_session(nb::handle owner, nb::handle callback, bool owner_is_client) {
    return nb::cast(PyStreamingSession{nb::borrow(owner), owner_is_client, nb::borrow(callback)});
}

}  // namespace

void register_streaming_session(nb::module_& m) {
    nb::class_<PyStreamingSession> cls(m, "StreamingSession", nb::is_final(),
                                       nb::type_slots(kCollectorSlots<PyStreamingSession, session_refs, clear_session>),
                                       "One streaming callback registration as a with block: entering starts "
                                       "streaming, leaving stops it and waits for the consumer.");
    cls.def("__enter__", &enter, nb::sig("def __enter__(self) -> corvexa.StreamingSession"), "__enter__($self)");
    cls.def(
        "__exit__", [](PyStreamingSession& s, nb::handle, nb::handle, nb::handle) { return exit(s); },
        nb::arg("exc_type").none() = nb::none(), nb::arg("exc_value").none() = nb::none(),
        nb::arg("traceback").none() = nb::none(),
        nb::sig("def __exit__(self, exc_type: object | None = None, exc_value: object | None = None, "
                "traceback: object | None = None) -> typing.Literal[False]"),
        "__exit__($self, exc_type=None, exc_value=None, traceback=None)");
    // The owner's streaming methods (`s.subscribe(...)` inside the with block).
    cls.def("__getattr__", &forward, nb::arg("name"), nb::sig("def __getattr__(self, name: str) -> typing.Any"));
    export_name(m, "StreamingSession");

    const auto add_streaming = [](nb::handle type, bool owner_is_client) {
        nb::object method = nb::cpp_function(
            [owner_is_client](nb::handle self, nb::handle callback) { return make_session(self, callback, owner_is_client); },
            nb::is_method(), nb::scope(type), nb::name("streaming"), nb::arg("callback").none(),
            nb::sig("def streaming(self, callback: collections.abc.Callable[[_StreamEvent], object] | None) "
                    "-> corvexa.StreamingSession"),
            "streaming($self, callback)\n\nA StreamingSession that streams to `callback` inside a with block.");
        nb::setattr(type, "streaming", method);
    };
    add_streaming(nb::type<PyClient>(), true);
    add_streaming(nb::type<PyStreamingClient>(), false);
}

}  // namespace corvexa::python
