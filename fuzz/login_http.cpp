// The login's HTTP/1.1 response reader: the same bytes read whole, a byte at a time and in
// random cuts must give the same head and body, or the same failure, and no body longer
// than the limit. The first byte sets the body limit, the second the cuts.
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

// Feeds the bytes in pieces of the sizes `next_piece` gives, then ends the input.
template <class NextPiece>
Outcome read_in_pieces(std::string_view bytes, std::size_t max_body, NextPiece next_piece) {
    HttpResponseReader reader(max_body);
    while (!bytes.empty()) {
        const std::size_t n = std::min(next_piece(), bytes.size());
        reader.feed(bytes.substr(0, n));
        bytes.remove_prefix(n);
    }
    if (reader.state() == HttpResponseReader::State::NeedMore) reader.finish();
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

    const Outcome whole = read_in_pieces(bytes, max_body, [&] { return bytes.size(); });
    if (whole.state == HttpResponseReader::State::NeedMore) differs("still wants bytes after the end of input");
    if (whole.body.size() > max_body) differs("holds a body past the limit");
    if (!(read_in_pieces(bytes, max_body, [] { return std::size_t{1}; }) == whole))
        differs("read a byte at a time differs from the bytes read whole");
    if (!(read_in_pieces(bytes, max_body, [&] { return std::size_t{1} + cuts() % 97; }) == whole))
        differs("read in random cuts differs from the bytes read whole");
    return 0;
}
