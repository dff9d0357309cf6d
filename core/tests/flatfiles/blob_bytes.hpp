#pragma once
// Hand-made flat-file blobs for decoder tests, including malformed ones.
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace corvexa::flatfiles::test {

using Bytes = std::vector<std::uint8_t>;

// Big-endian in `width` bytes; bytes above the 64-bit value's eighth are zero (a shift by 64
// or more would be undefined).
inline void put(Bytes& b, std::uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i)
        b.push_back(i >= 8 ? std::uint8_t{0} : static_cast<std::uint8_t>(v >> (8 * i)));
}

// FIT nibbles written as hex digits, e.g. "12B5D0": fields 12 and 5, row end, pad.
inline Bytes fit(std::string_view nibbles) {
    Bytes out;
    auto val = [](char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'A' + 10); };
    for (std::size_t i = 0; i < nibbles.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(val(nibbles[i]) << 4 | (i + 1 < nibbles.size() ? val(nibbles[i + 1]) : 0)));
    return out;
}

struct RawEntry {
    std::string root;
    std::uint32_t date = 20240102;
    std::int64_t start = 0, end = 0;
    // OPTION only
    bool option = false;
    std::uint32_t expiration = 20240119;
    std::uint8_t right = 'C';
    std::int32_t strike = 150000;
    int body_len_delta = 0;  // frames the body this many bytes longer than it is
};

inline Bytes entry_bytes(const RawEntry& e) {
    Bytes body;
    body.push_back(static_cast<std::uint8_t>(e.root.size()));
    body.insert(body.end(), e.root.begin(), e.root.end());
    if (e.option) {
        put(body, e.expiration, 4);
        body.push_back(e.right);
        put(body, static_cast<std::uint32_t>(e.strike), 4);
    }
    put(body, e.date, 4);
    const std::size_t framed = body.size() + static_cast<std::size_t>(e.body_len_delta);
    body.resize(framed, 0);
    Bytes out;
    out.reserve(framed + 22);
    put(out, framed, 2);
    for (std::uint8_t b : body) out.push_back(b);
    put(out, 0, 4);
    put(out, static_cast<std::uint64_t>(e.start), 8);
    put(out, static_cast<std::uint64_t>(e.end), 8);
    return out;
}

inline Bytes blob(std::initializer_list<std::uint32_t> codes, const Bytes& index, const Bytes& data) {
    Bytes out;
    put(out, codes.size(), 4);
    for (auto c : codes) put(out, c, 4);
    put(out, index.size(), 8);
    put(out, data.size(), 8);
    out.insert(out.end(), index.begin(), index.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// One entry per block, the blocks laid out back to back.
inline Bytes blob_of(std::initializer_list<std::uint32_t> codes, std::vector<RawEntry> entries,
                     const std::vector<Bytes>& blocks) {
    Bytes index, data;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        entries[i].start = static_cast<std::int64_t>(data.size());
        data.insert(data.end(), blocks[i].begin(), blocks[i].end());
        entries[i].end = static_cast<std::int64_t>(data.size());
        const Bytes e = entry_bytes(entries[i]);
        index.insert(index.end(), e.begin(), e.end());
    }
    return blob(codes, index, data);
}

inline void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace corvexa::flatfiles::test
