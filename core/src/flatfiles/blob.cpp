#include "corvexa/flatfiles/blob.hpp"

#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "corvexa/flatfiles/scratch.hpp"
#include "corvexa/kvbe/fit.hpp"
#include "corvexa/kvbe/price.hpp"
#include "corvexa/kvbe/time.hpp"
#include "corvexa/util/text.hpp"

namespace corvexa::flatfiles {
namespace {

struct Named {
    std::uint8_t code;
    std::string_view name;
    bool price;
};

constexpr Named kNamed[] = {
    {0, "date", false},           {1, "ms_of_day", false},         {2, "correction", false},
    {4, "price_type", false},     {5, "ms_of_day2", false},        {101, "bid_size", false},
    {102, "bid_exchange", false}, {103, "bid", true},              {104, "bid_condition", false},
    {105, "ask_size", false},     {106, "ask_exchange", false},    {107, "ask", true},
    {108, "ask_condition", false}, {111, "midpoint", true},        {112, "vwap", true},
    {113, "qwap", true},          {114, "wap", true},              {121, "open_interest", false},
    {131, "sequence", false},     {132, "size", false},            {133, "condition", false},
    {134, "price", true},         {135, "exchange", false},        {136, "condition_flags", false},
    {137, "price_flags", false},  {138, "volume_type", false},     {139, "records_back", false},
    {141, "volume", false},       {142, "count", false},           {191, "open", true},
    {192, "high", true},          {193, "low", true},              {194, "close", true},
    {195, "net_change", true},    {201, "implied_vol", true},      {202, "bid_implied_vol", true},
    {203, "ask_implied_vol", true}, {204, "underlying_price", true}, {205, "iv_error", true},
    {241, "ext_condition1", false}, {242, "ext_condition2", false}, {243, "ext_condition3", false},
    {244, "ext_condition4", false},
};

// Position in kNamed + 1 per code 0..244; 0 marks an unnamed code.
constexpr auto kByCode = [] {
    std::array<std::uint8_t, 245> t{};
    for (std::size_t i = 0; i < std::size(kNamed); ++i) t[kNamed[i].code] = static_cast<std::uint8_t>(i + 1);
    return t;
}();

const Named* named(std::int32_t code) noexcept {
    if (code < 0 || code >= static_cast<std::int32_t>(kByCode.size())) return nullptr;
    const auto slot = kByCode[static_cast<std::size_t>(code)];
    return slot == 0 ? nullptr : &kNamed[slot - 1];
}

Error end_of_input() { return Error::io(IoError{IoErrorKind::UnexpectedEof, 0, "failed to fill whole buffer"}); }

// Big-endian reads over a span with a cursor; false when too few bytes remain.
struct Cursor {
    std::span<const std::uint8_t> bytes;
    std::size_t pos = 0;

    std::size_t left() const noexcept { return bytes.size() - pos; }
    template <class T>
    bool read(T& out) noexcept {
        if (left() < sizeof(T)) return false;
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) v = (v << 8) | bytes[pos + i];
        pos += sizeof(T);
        out = static_cast<T>(v);
        return true;
    }
};

}  // namespace

DataType DataType::from_code(std::uint32_t code) noexcept {
    DataType t;
    t.code_ = static_cast<std::int32_t>(code);
    t.known_ = named(t.code_) != nullptr;
    return t;
}

std::string DataType::name() const {
    if (known_) return std::string(named(code_)->name);
    return fmt::format("unknown_{}", code_);
}

bool DataType::is_price() const noexcept { return known_ && named(code_)->price; }

Result<IndexHeader> parse_header(std::span<const std::uint8_t> blob) {
    Cursor c{blob};
    std::uint32_t n = 0;
    if (!c.read(n)) return fail(end_of_input());
    if (n > kMaxColumns)
        return fail(Error::config_internal(
            fmt::format("flatfiles: fmt_count {} out of plausible range", static_cast<std::int32_t>(n))));
    IndexHeader h;
    h.fields.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint32_t code = 0;
        if (!c.read(code)) return fail(end_of_input());
        h.fields.push_back(DataType::from_code(code));
        if (!h.price_type_index && h.fields.back().is_price_type()) h.price_type_index = i;
    }
    if (!c.read(h.index_len) || !c.read(h.data_len)) return fail(end_of_input());
    if (h.index_len < 0 || h.data_len < 0)
        return fail(Error::config_internal(fmt::format("flatfiles: negative section length(s) — index={}, data={}",
                                                       h.index_len, h.data_len)));
    h.header_len = 20 + 4 * static_cast<std::size_t>(n);
    return h;
}

Result<Sections> slice_sections(std::span<const std::uint8_t> blob, const IndexHeader& header) {
    const auto header_len = static_cast<std::uint64_t>(header.header_len);
    const auto index_len = static_cast<std::uint64_t>(header.index_len);
    const auto data_len = static_cast<std::uint64_t>(header.data_len);
    std::uint64_t index_end = 0, total = 0;
    if (__builtin_add_overflow(header_len, index_len, &index_end))
        return fail(Error::config_internal(fmt::format(
            "flatfiles: header lengths overflow usize (index_offset={}, index_byte_len={})", header_len, index_len)));
    if (__builtin_add_overflow(index_end, data_len, &total))
        return fail(Error::config_internal(fmt::format(
            "flatfiles: header lengths overflow usize (data_start={}, data_byte_len={})", index_end, data_len)));
    if (blob.size() < total)
        return fail(Error::config_internal(fmt::format("flatfiles: blob truncated — header expected {} bytes total, got {}",
                                                       total, blob.size())));
    return Sections{blob.subspan(header.header_len, index_len), blob.subspan(index_end, data_len)};
}

std::optional<Result<IndexEntry>> IndexIter::next() {
    if (pos_ >= index_.size()) return std::nullopt;
    const auto to_end = [this]() -> std::optional<Result<IndexEntry>> {
        pos_ = index_.size();
        return fail(end_of_input());
    };
    Cursor c{index_, pos_};
    std::uint16_t body_len = 0;
    if (!c.read(body_len)) return to_end();
    pos_ = c.pos;
    if (body_len == 0) return fail(end_of_input());
    if (c.left() < body_len) return to_end();
    // At most 64 KiB; a copy keeps the body's checks independent of the section.
    const std::vector<std::uint8_t> body(index_.begin() + static_cast<std::ptrdiff_t>(c.pos),
                                         index_.begin() + static_cast<std::ptrdiff_t>(c.pos + body_len));
    c.pos += body_len;
    pos_ = c.pos;

    const std::size_t root_len = body[0];
    if (root_len > body.size() - 1u) return fail(end_of_input());
    const std::string_view root(reinterpret_cast<const char*>(body.data() + 1), root_len);
    const std::string_view sec = name(sec_type_);
    if (!text::is_valid_utf8(root))
        return fail(Error::decode_codec(
            fmt::format("flatfiles {}: non-UTF-8 root bytes [{}]", sec,
                        fmt::join(std::span<const std::uint8_t>(body.data() + 1, root_len), ", "))));

    IndexEntry entry;
    entry.root = std::string(root);
    Cursor b{body, 1 + root_len};
    std::size_t decoded = 0;
    std::int32_t date = 0;
    if (sec_type_ == SecType::OPTION) {
        std::int32_t expiration = 0, strike = 0;
        std::uint8_t right = 0;
        if (!b.read(expiration)) return fail(end_of_input());
        if (!kvbe::time::is_valid_yyyymmdd(expiration))
            return fail(Error::decode_codec(fmt::format("flatfiles OPTION: invalid expiration YYYYMMDD {}", expiration)));
        if (!b.read(right)) return fail(end_of_input());
        if (right != 'C' && right != 'P')
            return fail(Error::decode_codec(
                fmt::format("flatfiles OPTION: invalid right byte {} (expected b'C' or b'P')", right)));
        if (!b.read(strike) || !b.read(date)) return fail(end_of_input());
        if (!kvbe::time::is_valid_yyyymmdd(date))
            return fail(Error::decode_codec(fmt::format("flatfiles OPTION: invalid trading-date YYYYMMDD {}", date)));
        entry.expiration = expiration;
        entry.strike = strike;
        entry.right = static_cast<char>(right);
        decoded = root_len + 14;
    } else {
        if (!b.read(date)) return fail(end_of_input());
        if (!kvbe::time::is_valid_yyyymmdd(date))
            return fail(Error::decode_codec(fmt::format("flatfiles {}: invalid trading-date YYYYMMDD {}", sec, date)));
        decoded = root_len + 5;
    }
    if (body_len != decoded)
        return fail(Error::decode_codec(fmt::format("flatfiles INDEX: entry framed {} bytes but decoded {}", body_len,
                                                    decoded)));
    if (c.left() < 4) return to_end();
    c.pos += 4;
    if (!c.read(entry.block_start) || !c.read(entry.block_end)) return to_end();
    pos_ = c.pos;
    if (entry.block_start < 0 || entry.block_end < 0)
        return fail(Error::decode_codec(fmt::format("flatfiles INDEX: negative block offsets start={} end={}",
                                                    entry.block_start, entry.block_end)));
    if (entry.block_start > entry.block_end)
        return fail(Error::decode_codec(fmt::format("flatfiles INDEX: block_start={} after block_end={}",
                                                    entry.block_start, entry.block_end)));
    return entry;
}

BlockRows::BlockRows(std::span<const std::uint8_t> block, std::size_t n) : block_(block), prev_(n, 0), cur_(n, 0) {}

Result<std::optional<std::span<const std::int32_t>>> BlockRows::next() {
    using Row = std::optional<std::span<const std::int32_t>>;
    const std::size_t n = prev_.size();
    if (!block_.empty() && n == 0) {
        block_ = {};
        return fail(Error::decode_codec("flatfiles: zero-column header with non-empty data"));
    }
    kvbe::codec::FitReader reader{block_, pos_};
    while (reader.pos < block_.size()) {
        std::fill(cur_.begin(), cur_.end(), 0);
        const std::size_t count = reader.read_changes(cur_);
        pos_ = reader.pos;
        if (!reader.row_ok || count > n) {
            pos_ = block_.size();
            return fail(Error::decode_codec(!reader.row_ok ? "flatfiles: FIT block truncated mid-row"
                                                           : "flatfiles: FIT row wider than header column count"));
        }
        if (count == 0 || reader.marker_row) continue;
        if (first_) {
            prev_.swap(cur_);
            first_ = false;
        } else {
            // Changes add in wrapping 32-bit arithmetic; fields the row did not carry repeat.
            for (std::size_t i = 0; i < count; ++i)
                prev_[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(prev_[i]) + static_cast<std::uint32_t>(cur_[i]));
        }
        return Row(std::span<const std::int32_t>(prev_));
    }
    return Row();
}

VoidResult decode_block(std::span<const std::uint8_t> block, std::size_t n, Rows& rows) {
    rows.clear();
    BlockRows reader(block, n);
    for (;;) {
        auto row = reader.next();
        if (!row) return fail(std::move(row.error()));
        if (!*row) return {};
        rows.emplace_back((*row)->begin(), (*row)->end());
    }
}

std::vector<std::size_t> data_indices(const std::vector<DataType>& fields, std::optional<std::size_t> price_type_index) {
    std::vector<std::size_t> out;
    out.reserve(fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (!price_type_index || *price_type_index != i) out.push_back(i);
    return out;
}

Result<double> decode_price(std::int32_t value, std::int32_t price_type) {
    if (static_cast<std::uint32_t>(price_type) >= 20)
        return fail(Error::decode_codec(fmt::format("flatfile price_type {} outside valid range [0, {}]", price_type, 19)));
    if (price_type == 0) return 0.0;
    const double v = value;
    return price_type < 10 ? v / kvbe::POW10_F64[static_cast<std::size_t>(10 - price_type)]
                           : v * kvbe::POW10_F64[static_cast<std::size_t>(price_type - 10)];
}

Result<std::span<const std::uint8_t>> entry_block(const IndexEntry& entry, std::span<const std::uint8_t> data) {
    if (static_cast<std::uint64_t>(entry.block_end) > data.size())
        return fail(Error::config_internal(fmt::format("flatfiles: INDEX block bounds [{}, {}) escape DATA section ({} bytes)",
                                                       entry.block_start, entry.block_end, data.size())));
    return data.subspan(static_cast<std::size_t>(entry.block_start),
                        static_cast<std::size_t>(entry.block_end - entry.block_start));
}

Result<FlatFileRow> FlatFileRow::from_decoded(const IndexEntry& entry, const std::vector<DataType>& fields,
                                              std::span<const std::int32_t> row, std::span<const std::size_t> data_cols,
                                              std::optional<std::int32_t> price_type) {
    FlatFileRow out;
    out.values.reserve(data_cols.size());
    for (std::size_t p : data_cols) {
        const std::int32_t v = p < row.size() ? row[p] : 0;
        const DataType& kind = fields[p];
        if (kind.is_price() && price_type) {
            auto price = decode_price(v, *price_type);
            if (!price) return fail(std::move(price.error()));
            out.values.emplace_back(kind.name(), *price);
        } else {
            out.values.emplace_back(kind.name(), v);
        }
    }
    out.symbol = entry.root;
    out.expiration = entry.expiration;
    if (entry.strike) out.strike = *entry.strike / 1000.0;
    out.right = entry.right;
    return out;
}

Result<std::unique_ptr<OpenedBlob>> open_blob(const std::string& path) {
    auto file = MappedFile::open(path);
    if (!file) return fail(std::move(file.error()));
    const auto blob = file->bytes();
    auto header = parse_header(blob);
    if (!header) return fail(std::move(header.error()));
    auto sections = slice_sections(blob, *header);
    if (!sections) return fail(std::move(sections.error()));
    return std::make_unique<OpenedBlob>(OpenedBlob{std::move(*file), std::move(*header), *sections});
}

Result<std::vector<FlatFileRow>> decode_to_memory(const std::string& path, SecType sec_type,
                                                  const util::Stop& stop) {
    auto opened = open_blob(path);
    if (!opened) return fail(std::move(opened.error()));
    const IndexHeader* header = &(*opened)->header;
    const Sections& sections = (*opened)->sections;
    const auto cols = data_indices(header->fields, header->price_type_index);
    std::vector<FlatFileRow> out;
    auto walked = walk_blob(*header, sections, sec_type, stop,
                            [&](const IndexEntry& entry, std::span<const std::int32_t> row) -> VoidResult {
                                std::optional<std::int32_t> pt;
                                if (header->price_type_index) pt = row[*header->price_type_index];
                                auto r = FlatFileRow::from_decoded(entry, header->fields, row, cols, pt);
                                if (!r) return fail(std::move(r.error()));
                                out.push_back(std::move(*r));
                                return {};
                            });
    if (!walked) return fail(std::move(walked.error()));
    return out;
}

}  // namespace corvexa::flatfiles
