// Decodes one flat-file blob into CSV (or another format) and reports the time and the
// process's peak memory.
//
//     flatfile BLOB OUT [csv|jsonl|json|html]
//
// prints one JSON line: {"seconds": ..., "maxrss_kib": peak resident memory in KiB}.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "corvexa/flatfiles/writer.hpp"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: flatfile BLOB OUT [csv|jsonl|json|html]\n");
        return 2;
    }
    const auto format = corvexa::flatfiles::format_from_str(argc == 4 ? argv[3] : "csv");
    if (!format) {
        std::fprintf(stderr, "%s\n", format.error().c_str());
        return 2;
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto r = corvexa::flatfiles::decode_to_file(argv[1], corvexa::flatfiles::SecType::STOCK, argv[2], *format,
                                                corvexa::util::Stop::never());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().display().c_str());
        return 1;
    }
    // The peak of this program's own memory (VmHWM starts afresh at exec, unlike
    // ru_maxrss, which a child inherits from the process that forked it).
    long peak_kib = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) peak_kib = std::stol(line.substr(6));
    std::printf("{\"seconds\": %.6f, \"maxrss_kib\": %ld}\n", seconds, peak_kib);
    return 0;
}
