// Decodes one flat-file blob into CSV and reports the time and the process's peak memory.
//
//     flatfile BLOB OUT.csv
//
// prints one JSON line: {"seconds": ..., "maxrss_kib": ...}.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "corvexa/flatfiles/writer.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: flatfile BLOB OUT.csv\n");
        return 2;
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto r = corvexa::flatfiles::decode_to_file(argv[1], corvexa::flatfiles::SecType::STOCK, argv[2],
                                                corvexa::flatfiles::FlatFileFormat::Csv);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().display().c_str());
        return 1;
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("{\"seconds\": %.6f, \"maxrss_kib\": %ld}\n", seconds, usage.ru_maxrss);
    return 0;
}
