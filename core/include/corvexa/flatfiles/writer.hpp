#pragma once
// Writing a decoded flat file as CSV, JSON Lines, one JSON array or an HTML table. The
// output goes to a private scratch file beside the target and is renamed onto it only
// when the whole blob decoded; on any failure the scratch file is removed and the target
// is left as it was.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvexa/util/stop.hpp"
#include "corvexa/error.hpp"
#include "corvexa/flatfiles/blob.hpp"
#include "corvexa/flatfiles/scratch.hpp"
#include "corvexa/flatfiles/types.hpp"

namespace corvexa::flatfiles {

enum class FlatFileFormat : std::uint8_t { Csv = 0, Jsonl = 1, Json = 2, Html = 3 };

// "csv", "jsonl"/"ndjson", "json", "html" in any ASCII case; otherwise "format must be
// csv, json, jsonl, ndjson or html, got {}" with the input quoted as given.
std::expected<FlatFileFormat, std::string> format_from_str(std::string_view text);
std::string_view extension(FlatFileFormat f) noexcept;
// The path unchanged when its last component has an extension (an empty one after a
// trailing dot counts, a leading dot alone does not), else with ".{extension}" added.
std::string ensure_extension(FlatFileFormat f, std::string_view path);

// Number texts. CSV and HTML: shortest round-trip decimal, never an exponent, no fraction
// for whole values. JSON: shortest round-trip, ".0" on whole values, exponent form
// ("1e16", "1.5e-7") at magnitudes >= 1e16 or below 1e-5.
void append_plain_double(std::string& out, double v);
void append_json_double(std::string& out, double v);
void append_html_escaped(std::string& out, std::string_view s);
// The price in the CSV/HTML form (append_plain_double of decode_price's value), or
// decode_price's error; written from the integer.
VoidResult fmt_price_into(std::string& out, std::int32_t value, std::int32_t price_type);
// The same in the JSON form (append_json_double of decode_price's value).
VoidResult fmt_json_price_into(std::string& out, std::int32_t value, std::int32_t price_type);

// One sink per output file: write_header once, write_row per row in decode order, then
// finish (which writes the format's ending and flushes). Not reusable.
class RowSink {
public:
    virtual ~RowSink() = default;
    virtual VoidResult write_header() = 0;
    virtual VoidResult write_row(const IndexEntry& entry, std::span<const std::int32_t> row) = 0;
    virtual VoidResult finish() = 0;
};

// Opens `scratch_path` (a new private file, which takes new_file_mode() when the sink
// finishes) and returns the sink for the format.
Result<std::unique_ptr<RowSink>> make_sink(FlatFileFormat format, const std::string& scratch_path, SecType sec_type,
                                           std::vector<DataType> fields, std::optional<std::size_t> price_type_index);

// Decodes the blob file (memory-mapped) into `target` in the format. A layout fault found
// in the header fails before any output file exists.
VoidResult decode_to_file(const std::string& blob_path, SecType sec_type, const std::string& target,
                          FlatFileFormat format, const util::Stop& stop);

}  // namespace corvexa::flatfiles
