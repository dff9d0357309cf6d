#include "corvexa/flatfiles/writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "corvexa/util/cancelled.hpp"
#include "corvexa/util/text.hpp"

namespace corvexa::flatfiles {
namespace {

constexpr std::size_t kWriteBuffer = 1 << 20;
// Rows are written into one text of about this size before it goes to the file, which
// takes a text this large straight to write(2), without copying it into its own buffer.
constexpr std::size_t kRowBatchBytes = kWriteBuffer;

void append_int(std::string& out, std::int64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// The digits of `value`'s magnitude into `buf` (room for 10); their count.
std::size_t magnitude_digits(std::int32_t value, char* buf) noexcept {
    const std::uint32_t mag = value < 0 ? 0U - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
    return static_cast<std::size_t>(std::to_chars(buf, buf + 10, mag).ptr - buf);
}

// value × 10^exp10, exp10 in [-10, 9], written from the integer: the digits, the point
// where the exponent puts it, no trailing zeros after it (nor the point itself), zeros to
// the point for a positive exponent. That is the shortest text that reads back as the
// double nearest the value (the double decode_price gives): the value has at most 10
// significant digits, too few for another such text to read back as the same double.
// True when the text has a point.
bool append_scaled(std::string& out, std::int32_t value, int exp10) {
    if (value == 0) {
        out.push_back('0');
        return false;
    }
    char digits[10]{};
    std::size_t n = magnitude_digits(value, digits);
    if (value < 0) out.push_back('-');
    if (exp10 >= 0) {
        out.append(digits, n);
        out.append(static_cast<std::size_t>(exp10), '0');
        return false;
    }
    auto frac = static_cast<std::size_t>(-exp10);
    while (frac > 0 && digits[n - 1] == '0') --n, --frac;
    if (frac == 0) {
        out.append(digits, n);
        return false;
    }
    if (n > frac) {
        out.append(digits, n - frac);
        out.push_back('.');
        out.append(digits + (n - frac), frac);
    } else {
        out.append("0.");
        out.append(frac - n, '0');
        out.append(digits, n);
    }
    return true;
}

// Where a JSON member's value comes from.
struct Member {
    std::string name;
    enum class Source : std::uint8_t { Symbol, Expiration, Strike, Right, Data } source;
    std::size_t column = 0;  // Data only
};

// State shared by every sink: the file, the columns and the data column positions.
class SinkBase : public RowSink {
public:
    SinkBase(ScratchFile file, SecType sec_type, std::vector<DataType> fields, std::optional<std::size_t> pt)
        : file_(std::move(file)), sec_type_(sec_type), fields_(std::move(fields)), price_type_index_(pt),
          data_cols_(data_indices(fields_, price_type_index_)), price_cols_(fields_.size(), false) {
        if (price_type_index_)
            for (std::size_t c = 0; c < fields_.size(); ++c) price_cols_[c] = fields_[c].is_price();
        line_.reserve(kRowBatchBytes + 4096);
    }

protected:
    bool is_option() const noexcept { return sec_type_ == SecType::OPTION; }
    bool is_price(std::size_t col) const noexcept { return price_cols_[col]; }
    std::int32_t price_type_of(std::span<const std::int32_t> row) const noexcept { return row[*price_type_index_]; }

    // The value text of a data column in the CSV/HTML form.
    VoidResult append_value(std::string& out, std::span<const std::int32_t> row, std::size_t col) const {
        if (is_price(col)) return fmt_price_into(out, row[col], price_type_of(row));
        append_int(out, row[col]);
        return {};
    }

    // The root as the format shows it (`encode` of it), made once per run of rows of the
    // same root.
    template <class Encode>
    std::string_view shown_root(const IndexEntry& entry, Encode encode) {
        if (!root_shown_ || entry.root != root_) {
            root_ = entry.root;
            root_text_.clear();
            encode(root_text_, std::string_view{root_});
            root_shown_ = true;
        }
        return root_text_;
    }

    // Hands the rows gathered in `line_` to the file once they fill a batch (all of them
    // with `all`).
    VoidResult pass_rows(bool all = false) {
        if (line_.empty() || (!all && line_.size() < kRowBatchBytes)) return {};
        auto r = file_.write(line_);
        line_.clear();
        return r;
    }

    // The cells after the symbol (the option contract, then the data columns) in the
    // CSV/HTML form, each between `before` and `after`.
    VoidResult append_cells(const IndexEntry& entry, std::span<const std::int32_t> row, std::string_view before,
                            std::string_view after) {
        if (is_option()) {
            line_.append(before);
            append_int(line_, *entry.expiration);
            line_.append(after).append(before);
            (void)append_scaled(line_, *entry.strike, -3);
            line_.append(after).append(before);
            line_.push_back(*entry.right);
            line_.append(after);
        }
        for (std::size_t c : data_cols_) {
            line_.append(before);
            if (auto r = append_value(line_, row, c); !r) return r;
            line_.append(after);
        }
        return {};
    }

    std::vector<std::string> column_names() const {
        std::vector<std::string> names;
        if (is_option()) names = {"symbol", "expiration", "strike", "right"};
        else names = {"symbol"};
        for (std::size_t c : data_cols_) names.push_back(fields_[c].name());
        return names;
    }

    ScratchFile file_;
    SecType sec_type_;
    std::vector<DataType> fields_;
    std::optional<std::size_t> price_type_index_;
    std::vector<std::size_t> data_cols_;
    std::vector<bool> price_cols_;  // by column: a price, shown with the row's price type
    std::string line_;              // rows not yet handed to the file

private:
    bool root_shown_ = false;
    std::string root_;
    std::string root_text_;
};

void append_csv_field(std::string& out, std::string_view s) {
    // Quoted only when the field would otherwise split the line or the record.
    if (s.find_first_of(",\"\r\n") == std::string_view::npos) {
        out.append(s);
        return;
    }
    out.push_back('"');
    for (char c : s) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

class CsvSink final : public SinkBase {
public:
    using SinkBase::SinkBase;

    VoidResult write_header() override {
        line_.assign(is_option() ? "symbol,expiration,strike,right," : "symbol,");
        for (std::size_t i = 0; i < data_cols_.size(); ++i) {
            if (i > 0) line_.push_back(',');
            line_.append(fields_[data_cols_[i]].name());
        }
        line_.push_back('\n');
        auto r = file_.write(line_);
        line_.clear();
        return r;
    }

    VoidResult write_row(const IndexEntry& entry, std::span<const std::int32_t> row) override {
        const std::size_t start = line_.size();
        line_.append(shown_root(entry, append_csv_field));
        if (auto r = append_cells(entry, row, ",", ""); !r) {
            line_.resize(start);
            return r;
        }
        if (data_cols_.empty() && !is_option()) line_.push_back(',');
        line_.push_back('\n');
        return pass_rows();
    }

    VoidResult finish() override {
        if (auto r = pass_rows(true); !r) return r;
        return file_.close();
    }
};

class HtmlSink final : public SinkBase {
public:
    using SinkBase::SinkBase;

    VoidResult write_header() override {
        line_.assign("<table>\n<thead><tr>");
        for (const auto& n : column_names()) {
            line_.append("<th>");
            append_html_escaped(line_, n);
            line_.append("</th>");
        }
        line_.append("</tr></thead>\n<tbody>\n");
        auto r = file_.write(line_);
        line_.clear();
        return r;
    }

    VoidResult write_row(const IndexEntry& entry, std::span<const std::int32_t> row) override {
        const std::size_t start = line_.size();
        line_.append("<tr><td>");
        line_.append(shown_root(entry, append_html_escaped));
        line_.append("</td>");
        if (auto r = append_cells(entry, row, "<td>", "</td>"); !r) {
            line_.resize(start);
            return r;
        }
        line_.append("</tr>\n");
        return pass_rows();
    }

    VoidResult finish() override {
        line_.append("</tbody>\n</table>\n");
        if (auto r = pass_rows(true); !r) return r;
        return file_.close();
    }
};

// JSON objects: members sorted by name (a later column of the same name wins), the order
// worked out once per file.
class JsonSinkBase : public SinkBase {
public:
    JsonSinkBase(ScratchFile file, SecType sec_type, std::vector<DataType> fields, std::optional<std::size_t> pt,
                 std::string_view what)
        : SinkBase(std::move(file), sec_type, std::move(fields), pt), what_(what) {
        std::vector<Member> all;
        all.push_back({"symbol", Member::Source::Symbol});
        if (is_option()) {
            all.push_back({"expiration", Member::Source::Expiration});
            all.push_back({"strike", Member::Source::Strike});
            all.push_back({"right", Member::Source::Right});
        }
        for (std::size_t c : data_cols_) all.push_back({fields_[c].name(), Member::Source::Data, c});
        // Stable sort keeps column order among equal names; the last of each name wins.
        std::stable_sort(all.begin(), all.end(), [](const Member& a, const Member& b) { return a.name < b.name; });
        for (std::size_t i = 0; i < all.size(); ++i)
            if (i + 1 == all.size() || all[i + 1].name != all[i].name) members_.push_back(std::move(all[i]));
        for (const Member& m : members_) {
            std::string key;
            text::append_json_string(key, m.name);
            key.push_back(':');
            keys_.push_back(std::move(key));
        }
    }

protected:
    // The row's object appended to `line_`.
    VoidResult encode_row_object(const IndexEntry& entry, std::span<const std::int32_t> row) {
        line_.push_back('{');
        for (std::size_t k = 0; k < members_.size(); ++k) {
            const Member& m = members_[k];
            if (k > 0) line_.push_back(',');
            line_.append(keys_[k]);
            switch (m.source) {
                case Member::Source::Symbol:
                    line_.append(shown_root(entry, [](std::string& out, std::string_view root) {
                        text::append_json_string(out, root);
                    }));
                    break;
                case Member::Source::Expiration: append_int(line_, *entry.expiration); break;
                case Member::Source::Strike: (void)fmt_json_price_into(line_, *entry.strike, 7); break;
                case Member::Source::Right: text::append_json_string(line_, std::string_view(&*entry.right, 1)); break;
                case Member::Source::Data:
                    if (is_price(m.column)) {
                        if (auto r = fmt_json_price_into(line_, row[m.column], price_type_of(row)); !r) return r;
                    } else {
                        append_int(line_, row[m.column]);
                    }
                    break;
            }
        }
        line_.push_back('}');
        return {};
    }

    // The row's object just encoded from `start` on, or on failure none of it.
    VoidResult end_object(std::size_t start, VoidResult encoded, std::string_view suffix) {
        if (!encoded) {
            line_.resize(start);
            return encoded;
        }
        line_.append(suffix);
        return pass_objects();
    }

    VoidResult pass_objects(bool all = false) {
        if (auto r = pass_rows(all); !r)
            return fail(Error::config_internal(fmt::format("flatfiles: {} encode failed: {}", what_, r.error().display())));
        return {};
    }

private:
    std::vector<Member> members_;
    std::vector<std::string> keys_;  // by member: its name as a JSON string, and the colon
    std::string_view what_;
};

class JsonlSink final : public JsonSinkBase {
public:
    JsonlSink(ScratchFile file, SecType s, std::vector<DataType> f, std::optional<std::size_t> pt)
        : JsonSinkBase(std::move(file), s, std::move(f), pt, "jsonl") {}
    VoidResult write_header() override { return {}; }
    VoidResult write_row(const IndexEntry& entry, std::span<const std::int32_t> row) override {
        const std::size_t start = line_.size();
        return end_object(start, encode_row_object(entry, row), "\n");
    }
    VoidResult finish() override {
        if (auto r = pass_objects(true); !r) return r;
        return file_.close();
    }
};

class JsonArraySink final : public JsonSinkBase {
public:
    JsonArraySink(ScratchFile file, SecType s, std::vector<DataType> f, std::optional<std::size_t> pt)
        : JsonSinkBase(std::move(file), s, std::move(f), pt, "json") {}
    VoidResult write_header() override { return file_.write(std::string_view("[")); }
    VoidResult write_row(const IndexEntry& entry, std::span<const std::int32_t> row) override {
        const std::size_t start = line_.size();
        if (!first_) line_.push_back(',');
        first_ = false;
        return end_object(start, encode_row_object(entry, row), "");
    }
    VoidResult finish() override {
        if (auto r = pass_objects(true); !r) return r;
        if (auto r = file_.write(std::string_view("]")); !r) return r;
        return file_.close();
    }

private:
    bool first_ = true;
};

}  // namespace

std::expected<FlatFileFormat, std::string> format_from_str(std::string_view text) {
    std::string low(text);
    for (char& c : low)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (low == "csv") return FlatFileFormat::Csv;
    if (low == "jsonl" || low == "ndjson") return FlatFileFormat::Jsonl;
    if (low == "json") return FlatFileFormat::Json;
    if (low == "html") return FlatFileFormat::Html;
    return std::unexpected(
        fmt::format("format must be csv, json, jsonl, ndjson or html, got {}", text::debug_quote(text)));
}

std::string_view extension(FlatFileFormat f) noexcept {
    switch (f) {
        case FlatFileFormat::Csv: return "csv";
        case FlatFileFormat::Jsonl: return "jsonl";
        case FlatFileFormat::Json: return "json";
        case FlatFileFormat::Html: return "html";
    }
    return "csv";
}

std::string ensure_extension(FlatFileFormat f, std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = file.rfind('.');
    // ".." has a dot after its leading one, so an empty extension: it stays the directory
    // it names.
    const bool has_ext = dot != std::string_view::npos && dot > 0;
    if (has_ext || file.empty()) return std::string(path);
    return fmt::format("{}.{}", path, extension(f));
}

void append_plain_double(std::string& out, double v) {
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, r.ptr);
}

void append_json_double(std::string& out, double v) {
    const double mag = std::fabs(v);
    if (v == 0.0 || (mag >= 1e-5 && mag < 1e16)) {
        const std::size_t start = out.size();
        append_plain_double(out, v);
        if (out.find('.', start) == std::string::npos) out.append(".0");
        return;
    }
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));  // e.g. "2.1e+18", "1e-09"
    const std::size_t e = sci.find('e');
    out.append(sci.substr(0, e));
    out.push_back('e');
    std::string_view exp = sci.substr(e + 1);
    if (exp.front() == '-') out.push_back('-');
    if (exp.front() == '-' || exp.front() == '+') exp.remove_prefix(1);
    while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
    out.append(exp);
}

void append_html_escaped(std::string& out, std::string_view s) {
    for (char c : s) {
        switch (c) {
            case '"': out.append("&quot;"); break;
            case '&': out.append("&amp;"); break;
            case '<': out.append("&lt;"); break;
            case '>': out.append("&gt;"); break;
            default: out.push_back(c);
        }
    }
}

VoidResult fmt_price_into(std::string& out, std::int32_t value, std::int32_t price_type) {
    if (static_cast<std::uint32_t>(price_type) >= 20) return fail(std::move(decode_price(value, price_type).error()));
    (void)append_scaled(out, price_type == 0 ? 0 : value, price_type - 10);
    return {};
}

VoidResult fmt_json_price_into(std::string& out, std::int32_t value, std::int32_t price_type) {
    if (static_cast<std::uint32_t>(price_type) >= 20) return fail(std::move(decode_price(value, price_type).error()));
    if (price_type == 0 || value == 0) {
        out.append("0.0");
        return {};
    }
    char digits[10];
    // The power of ten of the leading digit: the exponent form below 1e-5 and from 1e16 on.
    const int lead = static_cast<int>(magnitude_digits(value, digits)) - 1 + (price_type - 10);
    if (lead < -5 || lead >= 16) {
        append_json_double(out, *decode_price(value, price_type));
        return {};
    }
    if (!append_scaled(out, value, price_type - 10)) out.append(".0");
    return {};
}

Result<std::unique_ptr<RowSink>> make_sink(FlatFileFormat format, const std::string& scratch_path, SecType sec_type,
                                           std::vector<DataType> fields, std::optional<std::size_t> pt) {
    // The output is the user's file: private while written, then the mode any new file gets.
    auto file = ScratchFile::create(scratch_path, kWriteBuffer, new_file_mode());
    if (!file) return fail(std::move(file.error()));
    std::unique_ptr<RowSink> sink;
    switch (format) {
        case FlatFileFormat::Csv: sink = std::make_unique<CsvSink>(std::move(*file), sec_type, std::move(fields), pt); break;
        case FlatFileFormat::Jsonl: sink = std::make_unique<JsonlSink>(std::move(*file), sec_type, std::move(fields), pt); break;
        case FlatFileFormat::Json: sink = std::make_unique<JsonArraySink>(std::move(*file), sec_type, std::move(fields), pt); break;
        case FlatFileFormat::Html: sink = std::make_unique<HtmlSink>(std::move(*file), sec_type, std::move(fields), pt); break;
    }
    return sink;
}

VoidResult decode_to_file(const std::string& blob_path, SecType sec_type, const std::string& target,
                          FlatFileFormat format, const util::Stop& stop) {
    auto opened = open_blob(blob_path);
    if (!opened) return fail(std::move(opened.error()));
    const IndexHeader& header = (*opened)->header;

    ScratchGuard guard(scratch_name(target, ".tmp"));
    auto sink = make_sink(format, guard.path(), sec_type, header.fields, header.price_type_index);
    if (!sink) return fail(std::move(sink.error()));
    if (auto r = (*sink)->write_header(); !r) return r;
    auto walked = walk_blob(header, (*opened)->sections, sec_type, stop,
                            [&](const IndexEntry& entry, std::span<const std::int32_t> row) -> VoidResult {
                                return (*sink)->write_row(entry, row);
                            });
    if (!walked) return walked;
    if (auto r = (*sink)->finish(); !r) return r;
    sink->reset();
    if (stop.requested()) return fail(util::cancelled_error());
    if (auto r = rename_over(guard.path(), target); !r) return r;
    guard.disarm();
    return {};
}

}  // namespace corvexa::flatfiles
