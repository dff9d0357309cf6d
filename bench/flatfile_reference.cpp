// The floor of bench/flatfiles.py: a minimal decoder and formatter of the benchmark's own
// flat file (a STOCK file, its columns among those the generator writes), with none of
// the library's checks, writing the text the library writes.
//
//     flatfile_reference BLOB OUT csv|jsonl|json|html
//
// prints one JSON line: {"seconds": ...}.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::uint32_t be32(const std::uint8_t* p) { return std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
std::uint64_t be64(const std::uint8_t* p) { return std::uint64_t(be32(p)) << 32 | be32(p + 4); }

std::string_view name_of(std::uint32_t code) {
    switch (code) {
        case 1: return "ms_of_day";
        case 131: return "sequence";
        case 132: return "size";
        case 135: return "exchange";
        case 134: return "price";
        case 101: return "bid_size";
        case 103: return "bid";
        case 105: return "ask_size";
        case 107: return "ask";
        default: return "?";
    }
}

bool is_price_code(std::uint32_t code) { return code == 103 || code == 107 || code == 134; }

void put_int(std::string& out, std::int32_t v) {
    char b[12];
    out.append(b, std::to_chars(b, b + 12, v).ptr);
}

// value × 10^(type − 10) from the integer, no trailing fraction zeros; `json` adds ".0" to
// whole values.
void put_price(std::string& out, std::int32_t v, std::int32_t type, bool json) {
    if (type == 0 || v == 0) {
        out.append(json ? "0.0" : "0");
        return;
    }
    if (v < 0) out.push_back('-');
    char d[10];
    const std::uint32_t mag = v < 0 ? 0U - std::uint32_t(v) : std::uint32_t(v);
    int n = int(std::to_chars(d, d + 10, mag).ptr - d);
    int frac = 10 - type;
    if (frac <= 0) {
        out.append(d, std::size_t(n)).append(std::size_t(-frac), '0');
        if (json) out.append(".0");
        return;
    }
    while (frac > 0 && d[n - 1] == '0') --n, --frac;
    if (frac == 0) {
        out.append(d, std::size_t(n));
        if (json) out.append(".0");
    } else if (n > frac) {
        out.append(d, std::size_t(n - frac)).append(".").append(d + n - frac, std::size_t(frac));
    } else {
        out.append("0.").append(std::size_t(frac - n), '0').append(d, std::size_t(n));
    }
}

enum class Format { Csv, Jsonl, Json, Html };

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: flatfile_reference BLOB OUT csv|jsonl|json|html\n");
        return 2;
    }
    const std::string_view f = argv[3];
    const Format format = f == "csv" ? Format::Csv : f == "jsonl" ? Format::Jsonl : f == "json" ? Format::Json : Format::Html;
    const auto t0 = std::chrono::steady_clock::now();
    const int in = ::open(argv[1], O_RDONLY);
    struct stat st {};
    if (in < 0 || ::fstat(in, &st) != 0) return 1;
    const auto* blob = static_cast<const std::uint8_t*>(::mmap(nullptr, std::size_t(st.st_size), PROT_READ, MAP_PRIVATE, in, 0));
    const std::uint32_t width = be32(blob);
    std::vector<std::uint32_t> codes(width);
    for (std::uint32_t i = 0; i < width; ++i) codes[i] = be32(blob + 4 + 4 * i);
    const std::uint8_t* index = blob + 4 + 4 * width + 16;
    const std::uint64_t index_len = be64(blob + 4 + 4 * width);
    const std::uint8_t* data = index + index_len;
    std::size_t pt = width;
    std::vector<std::size_t> cols;
    for (std::size_t i = 0; i < width; ++i) {
        if (codes[i] == 4) pt = i;
        else cols.push_back(i);
    }
    // JSON members by name: a column, or kSymbol.
    constexpr std::size_t kSymbol = ~std::size_t{0};
    std::vector<std::size_t> members = cols;
    members.push_back(kSymbol);
    auto member_name = [&](std::size_t m) { return m == kSymbol ? std::string_view("symbol") : name_of(codes[m]); };
    std::sort(members.begin(), members.end(), [&](auto a, auto b) { return member_name(a) < member_name(b); });

    const int out = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string text;
    text.reserve((1 << 20) + 4096);
    auto flush = [&] {
        if (::write(out, text.data(), text.size()) != ssize_t(text.size())) std::exit(1);
        text.clear();
    };
    if (format == Format::Csv) {
        text.append("symbol");
        for (auto c : cols) text.append(",").append(name_of(codes[c]));
        text.append("\n");
    } else if (format == Format::Html) {
        text.append("<table>\n<thead><tr><th>symbol</th>");
        for (auto c : cols) text.append("<th>").append(name_of(codes[c])).append("</th>");
        text.append("</tr></thead>\n<tbody>\n");
    } else if (format == Format::Json) {
        text.append("[");
    }
    bool first_object = true;
    std::vector<std::int32_t> row(width), prev(width);
    for (std::uint64_t p = 0; p < index_len;) {
        const std::size_t body = std::size_t(index[p]) << 8 | index[p + 1];
        const std::string_view root(reinterpret_cast<const char*>(index + p + 3), index[p + 2]);
        const std::uint64_t start = be64(index + p + 2 + body + 4), end = be64(index + p + 2 + body + 12);
        p += body + 22;
        bool first = true;
        std::size_t k = 0;
        std::int32_t field = 0;
        bool neg = false;
        for (std::uint64_t b = start; b < end; ++b) {
            for (const int nib : {data[b] >> 4, data[b] & 15}) {
                if (nib <= 9) {
                    field = field * 10 + nib;
                    continue;
                }
                if (nib == 0xE) neg = true;
                if (nib != 0xB && nib != 0xD) continue;
                row[k++] = neg ? -field : field;
                field = 0;
                neg = false;
                if (nib == 0xB) continue;
                for (std::size_t i = 0; i < k; ++i)
                    prev[i] = first ? row[i] : std::int32_t(std::uint32_t(prev[i]) + std::uint32_t(row[i]));
                if (first) std::fill(prev.begin() + std::ptrdiff_t(k), prev.end(), 0);
                first = false;
                k = 0;
                const std::int32_t type = prev[pt];
                switch (format) {
                    case Format::Csv:
                        text.append(root);
                        for (auto c : cols) {
                            text.push_back(',');
                            is_price_code(codes[c]) ? put_price(text, prev[c], type, false) : put_int(text, prev[c]);
                        }
                        text.push_back('\n');
                        break;
                    case Format::Html:
                        text.append("<tr><td>").append(root).append("</td>");
                        for (auto c : cols) {
                            text.append("<td>");
                            is_price_code(codes[c]) ? put_price(text, prev[c], type, false) : put_int(text, prev[c]);
                            text.append("</td>");
                        }
                        text.append("</tr>\n");
                        break;
                    case Format::Jsonl:
                    case Format::Json:
                        if (format == Format::Json && !first_object) text.push_back(',');
                        first_object = false;
                        text.push_back('{');
                        for (std::size_t m = 0; m < members.size(); ++m) {
                            if (m > 0) text.push_back(',');
                            const std::size_t c = members[m];
                            text.append("\"").append(member_name(c)).append("\":");
                            if (c == kSymbol) text.append("\"").append(root).append("\"");
                            else if (is_price_code(codes[c])) put_price(text, prev[c], type, true);
                            else put_int(text, prev[c]);
                        }
                        text.append(format == Format::Jsonl ? "}\n" : "}");
                        break;
                }
                if (text.size() >= (1 << 20)) flush();
                goto next_byte;  // the rest of this byte is padding
            }
        next_byte:;
        }
    }
    if (format == Format::Html) text.append("</tbody>\n</table>\n");
    if (format == Format::Json) text.append("]");
    flush();
    ::close(out);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("{\"seconds\": %.6f}\n", seconds);
    return 0;
}
