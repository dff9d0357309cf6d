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

void append_int(std::string& out, std::int64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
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
          data_cols_(data_indices(fields_, price_type_index_)) {
        line_.reserve(256);
    }

protected:
    bool is_option() const noexcept { return sec_type_ == SecType::OPTION; }
    bool is_price(std::size_t col) const noexcept { return price_type_index_ && fields_[col].is_price(); }
    std::int32_t price_type_of(std::span<const std::int32_t> row) const noexcept { return row[*price_type_index_]; }

    // The value text of a data column in the CSV/HTML form.
    VoidResult append_value(std::string& out, std::span<const std::int32_t> row, std::size_t col) const {
        if (is_price(col)) return fmt_price_into(out, row[col], price_type_of(row));
        append_int(out, row[col]);
        return {};
    }

    // The cells after the symbol (the option contract, then the data columns) in the
    // CSV/HTML form, each between `before` and `after`.
    VoidResult append_cells(const IndexEntry& entry, std::span<const std::int32_t> row, std::string_view before,
                            std::string_view after) {
        if (is_option()) {
            line_.append(before);
            append_int(line_, *entry.expiration);
            line_.append(after).append(before);
            append_plain_double(line_, *entry.strike / 1000.0);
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
    std::string line_;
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
        return file_.write(line_);
    }

    VoidResult write_row(const IndexEntry& entry, std::span<const std::int32_t> row) override {
        line_.clear();
        append_csv_field(line_, entry.root);
        if (auto r = append_cells(entry, row, ",", ""); !r) return r;
        if (data_cols_.empty() && !is_option()) line_.push_back(',');
        line_.push_back('\n');
        return file_.write(line_);
    }

    VoidResult finish() override { return file_.close(); }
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
        return file_.write(line_);
    }

    VoidResult write_row(const IndexEntry& entry, std::span<const std::int32_t> row) override {
        line_.assign("<tr><td>");
        append_html_escaped(line_, entry.root);
        line_.append("</td>");
        if (auto r = append_cells(entry, row, "<td>", "</td>"); !r) return r;
        line_.append("</tr>\n");
        return file_.write(line_);
    }

    VoidResult finish() override {
        if (auto r = file_.write(std::string_view("</tbody>\n</table>\n")); !r) return r;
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
    }

protected:
    // The row's object appended to `line_`.
    VoidResult encode_row_object(const IndexEntry& entry, std::span<const std::int32_t> row) {
        line_.push_back('{');
        bool first = true;
        for (const Member& m : members_) {
            if (!first) line_.push_back(',');
            first = false;
            text::append_json_string(line_, m.name);
            line_.push_back(':');
            switch (m.source) {
                case Member::Source::Symbol: text::append_json_string(line_, entry.root); break;
                case Member::Source::Expiration: append_int(line_, *entry.expiration); break;
                case Member::Source::Strike: append_json_double(line_, *entry.strike / 1000.0); break;
                case Member::Source::Right: text::append_json_string(line_, std::string_view(&*entry.right, 1)); break;
                case Member::Source::Data:
                    if (is_price(m.column)) {
                        auto p = decode_price(row[m.column], price_type_of(row));
                        if (!p) return fail(std::move(p.error()));
                        append_json_double(line_, *p);
                    } else {
                        append_int(line_, row[m.column]);
                    }
                    break;
            }
        }
        line_.push_back('}');
        return {};
    }

    VoidResult write_object(std::string_view suffix) {
        if (auto r = file_.write(line_); !r)
            return fail(Error::config_internal(fmt::format("flatfiles: {} encode failed: {}", what_, r.error().display())));
        return file_.write(suffix);
    }

private:
    std::vector<Member> members_;
    std::string_view what_;
};

class JsonlSink final : public JsonSinkBase {
public:
    JsonlSink(ScratchFile file, SecType s, std::vector<DataType> f, std::optional<std::size_t> pt)
        : JsonSinkBase(std::move(file), s, std::move(f), pt, "jsonl") {}
    VoidResult write_header() override { return {}; }
    VoidResult write_row(const IndexEntry& entry, std::span<const std::int32_t> row) override {
        line_.clear();
        if (auto r = encode_row_object(entry, row); !r) return r;
        return write_object("\n");
    }
    VoidResult finish() override { return file_.close(); }
};

class JsonArraySink final : public JsonSinkBase {
public:
    JsonArraySink(ScratchFile file, SecType s, std::vector<DataType> f, std::optional<std::size_t> pt)
        : JsonSinkBase(std::move(file), s, std::move(f), pt, "json") {}
    VoidResult write_header() override { return file_.write(std::string_view("[")); }
    VoidResult write_row(const IndexEntry& entry, std::span<const std::int32_t> row) override {
        line_.clear();
        if (!first_) line_.push_back(',');
        first_ = false;
        if (auto r = encode_row_object(entry, row); !r) return r;
        return write_object("");
    }
    VoidResult finish() override {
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
    const bool has_ext = file != ".." && dot != std::string_view::npos && dot > 0;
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
    auto p = decode_price(value, price_type);
    if (!p) return fail(std::move(p.error()));
    append_plain_double(out, *p);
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
                          FlatFileFormat format, const std::atomic<bool>* stop) {
    auto opened = open_blob(blob_path);
    if (!opened) return fail(std::move(opened.error()));
    const IndexHeader& header = (*opened)->header;

    ScratchGuard guard(scratch_name(target, ".tmp"));
    auto sink = make_sink(format, guard.path(), sec_type, header.fields, header.price_type_index);
    if (!sink) return fail(std::move(sink.error()));
    if (auto r = (*sink)->write_header(); !r) return r;
    std::uint64_t rows = 0;
    auto walked = walk_blob(header, (*opened)->sections, sec_type,
                            [&](const IndexEntry& entry, std::span<const std::int32_t> row) -> VoidResult {
                                if ((++rows & 0xFFFF) == 0 && stop != nullptr && stop->load())
                                    return fail(util::cancelled_error());
                                return (*sink)->write_row(entry, row);
                            });
    if (!walked) return walked;
    if (auto r = (*sink)->finish(); !r) return r;
    sink->reset();
    if (stop != nullptr && stop->load()) return fail(util::cancelled_error());
    if (auto r = rename_over(guard.path(), target); !r) return r;
    guard.disarm();
    return {};
}

}  // namespace corvexa::flatfiles
