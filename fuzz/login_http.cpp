// The login's HTTP/1.1 response reader: the same bytes read whole, a byte at a time and in
// random cuts must give the same head and body, or the same failure, and no body longer
// than the limit, whether the connection then ends cleanly or not. An unclean end never
// completes a body framed by the end of the connection, and leaves any other outcome as a
// clean end does. The first byte sets the body limit, the second the cuts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include "auth/http_reader.hpp"

namespace {

using corvexa::auth::detail::HttpResponseReader;
using corvexa::auth::detail::ResponseHead;

struct Outcome {
    HttpResponseReader::State state;
    ResponseHead head;
    bool complete;
    std::string body;
    std::string failure;
    bool operator==(const Outcome&) const = default;
};

// Feeds the bytes in pieces of the sizes `next_piece` gives, then ends the input, cleanly
// or not.
template <class NextPiece>
Outcome read_in_pieces(std::string_view bytes, std::size_t max_body, bool clean, NextPiece next_piece) {
    HttpResponseReader reader(max_body);
    while (!bytes.empty()) {
        const std::size_t n = std::min(next_piece(), bytes.size());
        reader.feed(bytes.substr(0, n));
        bytes.remove_prefix(n);
    }
    if (reader.state() == HttpResponseReader::State::NeedMore) reader.finish(clean);
    return {reader.state(), reader.head(), reader.body_complete(), std::string(reader.body().view()), reader.failure()};
}

[[noreturn]] void differs(const char* how) {
    std::fprintf(stderr, "the reader's outcome %s\n", how);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t max_body = (std::size_t{data[0]} + 1) * 64;
    std::minstd_rand cuts(data[1] + 1u);
    const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);

    const auto read_every_way = [&](bool clean) {
        const Outcome whole = read_in_pieces(bytes, max_body, clean, [&] { return bytes.size(); });
        if (whole.state == HttpResponseReader::State::NeedMore) differs("still wants bytes after the end of input");
        if (whole.body.size() > max_body) differs("holds a body past the limit");
        if (!(read_in_pieces(bytes, max_body, clean, [] { return std::size_t{1}; }) == whole))
            differs("read a byte at a time differs from the bytes read whole");
        if (!(read_in_pieces(bytes, max_body, clean, [&] { return std::size_t{1} + cuts() % 97; }) == whole))
            differs("read in random cuts differs from the bytes read whole");
        return whole;
    };
    const Outcome clean = read_every_way(true);
    const Outcome unclean = read_every_way(false);
    const ResponseHead& head = unclean.head;
    const bool to_close = unclean.state == HttpResponseReader::State::Done && head.status / 100 == 2 &&
                          head.status != 204 && !head.content_length && head.transfer_codings.empty();
    if (to_close && unclean.complete) differs("completes a body framed by an unclean end of the connection");
    if (unclean.complete && !(unclean == clean)) differs("completes a body on an unclean end that a clean end reads otherwise");
    if (!to_close && !(unclean == clean)) differs("depends on how the connection ended for a body framed otherwise");
    return 0;
}
