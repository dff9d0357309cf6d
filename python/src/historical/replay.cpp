// decode_response_bytes: the recorded response of one endpoint, its ResponseData messages
// as bytes, replayed into that endpoint's typed list by the decoding a live pull uses: the
// recorded messages are handed one by one to the collection a one-stream buffered pull
// feeds (orva/stream/collect_recorded.hpp), which decodes them on the decode pool, then
// the typed-list hand-off. No client, runtime or network is involved; the interpreter lock
// is released while the chunks are decoded, the recording's bytes objects held meanwhile.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "corvexa/orva/decode/error.hpp"
#include "support/py_api.hpp"
#include "corvexa/orva/stream/collect_recorded.hpp"
#include "support/blocking.hpp"
#include "support/coerce.hpp"
#include "support/errors.hpp"
#include "support/py_support.hpp"
#include "support/registry.hpp"
#include "historical/ticks/args.hpp"
#include "historical/ticks/py_list.hpp"

namespace nb = nanobind;

namespace corvexa::python {

namespace {

constexpr const char* kDoc =
    "Decode recorded gRPC response bytes into the same typed list that the matching Client endpoint would have "
    "returned.\n\n"
    "endpoint must be an endpoint name from the endpoint table file (tools/tables/endpoints.toml) that has a "
    "typed decoder, which is every entry whose `returns` is not `StringList`.\n\n"
    "chunks is the recorded byte list: one Protocol Buffers-encoded proto::ResponseData per entry, with the "
    "frame boundaries of the gRPC response stream.\n\n"
    "An unknown endpoint raises ValueError; the caller is expected to supply the right recording for the right "
    "endpoint.";

// The parser's failure is raised with the decoder's own text, nothing added; a refused
// allocation is MemoryError, as on every road.
[[noreturn]] void raise_parse_failure(const Error& error) {
    if (error.is<Error::OutOfMemory>()) to_py_err(error).raise();
    const orva::decode::DecodeError* d = orva::decode::decode_error_of(error);
    raise(PyExc_RuntimeError, d ? d->display() : error.display());
}

[[noreturn]] void raise_chunk_failure(const orva::stream::RecordedChunkError& e) {
    using Stage = orva::stream::RecordedChunkError::Stage;
    switch (e.stage) {
        case Stage::Message:
            raise(PyExc_ValueError, fmt::format("decode_response_bytes: chunk {} is not a valid proto::ResponseData: {}",
                                                e.chunk, e.detail));
        case Stage::Table:
            raise(PyExc_RuntimeError, fmt::format("decode_response_bytes: chunk {} decode failed: {}", e.chunk, e.detail));
        case Stage::Headers:
            break;
    }
    raise(PyExc_RuntimeError, fmt::format("decode_response_bytes: chunk {} header drift: {}", e.chunk, e.detail));
}

using RecordedChunks = std::span<const std::span<const std::uint8_t>>;

template <class T>
nb::object replay_rows(RecordedChunks chunks) {
    // The chunks are decoded without the interpreter lock (this thread waits for the decode
    // pool's threads, which take the lock to log), and Ctrl-C stops them as it stops a pull.
    auto ticks = run_checking_signals(
        [chunks](const util::Stop& stop) { return orva::stream::collect_recorded_in_order<T>(chunks, stop); });
    if (!ticks) {
        if (const auto* chunk = std::get_if<orva::stream::RecordedChunkError>(&ticks.error()))
            raise_chunk_failure(*chunk);
        raise_parse_failure(std::get<Error>(ticks.error()));
    }
    return ticks_to_pyclass_list<T>(std::move(*ticks));
}

struct ReplayEndpoint {
    std::string_view name;
    nb::object (*replay)(RecordedChunks);
};

constexpr ReplayEndpoint kReplayEndpoints[] = {
#include "replay_endpoints.inc"
};

// One recorded message as a bytes object: a bytes object itself (not copied), or a copy of
// a bytearray, any other buffer or a sequence of integers 0..255; never a str.
nb::object chunk_bytes(nb::handle item) {
    if (PyUnicode_Check(item.ptr()))
        raise(PyExc_TypeError, "a recorded chunk must be a byte string, not 'str'");
    nb::object bytes = nb::steal(PyBytes_FromObject(item.ptr()));
    if (!bytes.is_valid()) throw nb::python_error();
    return bytes;
}

std::span<const std::uint8_t> bytes_view(const nb::object& bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AsString(bytes.ptr()));
    return {data, static_cast<std::size_t>(PyBytes_Size(bytes.ptr()))};
}

// The whole recording, converted before anything is decoded; the bytes objects are held
// (and so unchanged) while it is decoded.
std::vector<nb::object> recorded_chunks(nb::handle chunks) {
    if (PyUnicode_Check(chunks.ptr()) || !PySequence_Check(chunks.ptr()))
        raise(PyExc_TypeError, fmt::format("'{}' object is not a sequence of byte strings",
                                           type_name_of(chunks)));
    std::vector<nb::object> out;
    // Only a list's or a tuple's length is sure; another sequence is asked for each place.
    if (PyList_CheckExact(chunks.ptr()) || PyTuple_CheckExact(chunks.ptr()))
        out.reserve(static_cast<std::size_t>(PySequence_Size(chunks.ptr())));
    walk_entries(chunks, "chunks", OtherSequences::ByIndex, [&](nb::handle item) { out.push_back(chunk_bytes(item)); });
    return out;
}

template <class F>
auto converted(std::string_view name, F&& convert) -> decltype(convert()) {
    try {
        return convert();
    } catch (nb::python_error& e) {
        rethrow_with_note(e, name);
    }
}

nb::object decode_response_bytes(nb::handle endpoint_arg, nb::handle chunks_arg) {
    const std::string endpoint = converted("endpoint", [&] { return to_text(endpoint_arg); });
    const auto chunks = converted("chunks", [&] { return recorded_chunks(chunks_arg); });
    const ReplayEndpoint* found = nullptr;
    for (const auto& e : kReplayEndpoints)
        if (e.name == endpoint) found = &e;
    if (!found)
        raise(PyExc_ValueError,
              fmt::format("decode_response_bytes: unknown endpoint `{}` — add it to the endpoint table file "
                          "tools/tables/endpoints.toml and regenerate the generated surfaces with the code "
                          "generator tools/gen/main.py",
                          endpoint));
    std::vector<std::span<const std::uint8_t>> views;
    views.reserve(chunks.size());
    for (const nb::object& bytes : chunks) views.push_back(bytes_view(bytes));
    return found->replay(views);
}

}  // namespace

void register_replay(nb::module_& m) {
    export_function(m, "decode_response_bytes", &decode_response_bytes, nb::arg("endpoint").none(),
                    nb::arg("chunks").none(),
                    nb::sig("def decode_response_bytes(endpoint: str, chunks: typing.Sequence[bytes | bytearray | "
                            "typing.Sequence[int]]) -> typing.Any"),
                    kDoc);
}

}  // namespace corvexa::python
