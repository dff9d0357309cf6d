#include "corvexa/orva/decode/transport.hpp"

#include <zstd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "corvexa/util/kept/blocks.hpp"
#include "corvexa/util/release_pages.hpp"
#include "orva/decode/cell_wire.hpp"

namespace corvexa::orva::decode {

namespace {

constexpr std::int32_t kAlgoNone = 0;
constexpr std::int32_t kAlgoZstd = 1;

Error zstd_error(std::string name) {
    return Error::Decompress{DecompressErrorKind{DecompressErrorKind::Zstd{name}}, std::move(name)};
}

// One per decoding thread: a context reused for every chunk.
class ZstdState {
public:
    // The decompressed bytes, at most `bound` of them, in `out`.
    Result<std::span<const std::uint8_t>> decompress(std::span<const std::uint8_t> frame, std::uint8_t* out,
                                                     std::size_t bound) {
        if (!ctx_) ctx_.reset(ZSTD_createDCtx());  // retried on the next chunk after a failure
        if (!ctx_) return std::unexpected(Error::OutOfMemory{"zstd decompressor creation failed (possible OOM)"});
        const std::size_t n = ZSTD_decompressDCtx(ctx_.get(), out, bound, frame.data(), frame.size());
        if (ZSTD_isError(n)) return std::unexpected(zstd_error(ZSTD_getErrorName(n)));
        return std::span<const std::uint8_t>(out, n);
    }

private:
    struct FreeCtx {
        void operator()(ZSTD_DCtx* c) const noexcept { ZSTD_freeDCtx(c); }
    };
    std::unique_ptr<ZSTD_DCtx, FreeCtx> ctx_;
};

ZstdState& thread_zstd_state() {
    thread_local ZstdState state;
    return state;
}

}  // namespace

// A thread keeps no output buffer of its own for a chunk decoded whole or through a view
// that lends, so one that decoded a full-size chunk once holds nothing for it afterwards;
// the store keeps the block within the budget until the library idles.
LentBlock::LentBlock(std::size_t announced)
    : data_(nullptr), bytes_(util::block_class(std::max(announced, ZSTD_INITIAL_BUFFER_CAPACITY))) {
    data_ = static_cast<std::uint8_t*>(util::take_block(util::unpacked_blocks(), bytes_));
}

void LentBlock::give_back() noexcept {
    if (data_ != nullptr) util::give_block(util::unpacked_blocks(), data_, bytes_);
    data_ = nullptr;
    bytes_ = 0;
}

namespace {

std::size_t announced_size(std::int32_t original_size) {
    return original_size < 0 ? std::numeric_limits<std::size_t>::max() : static_cast<std::size_t>(original_size);
}

std::int32_t algo_of(const proto::ResponseData& r) {
    return r.compression_description ? r.compression_description->algo : kAlgoNone;
}

Result<proto::DataTable> decode_table(std::span<const std::uint8_t> bytes) {
    auto table = proto::decode_data_table(bytes);
    if (!table) {
        std::string text = table.error().display();
        return std::unexpected(
            Error::Decode{DecodeErrorKind{DecodeErrorKind::Protobuf{text}}, std::move(text), nullptr});
    }
    return std::move(*table);
}

// Decompresses a zstd chunk into `into`, or else a block lent for it (`held`, which then
// keeps it, or one given back on return), and hands the bytes to `use`, which must be done
// with them before that buffer is written again or the block given back.
template <class Use>
auto with_zstd_payload(const proto::ResponseData& r, std::size_t max, Use&& use, UnpackBuffer* into = nullptr,
                       LentBlock* held = nullptr) -> decltype(use(std::span<const std::uint8_t>{})) {
    const std::size_t announced = announced_size(r.original_size);
    if (announced > max) return std::unexpected(Error::decompress_message_too_large(announced, max));
    LentBlock lent;
    std::uint8_t* out = nullptr;
    std::size_t capacity = 0;
    if (into != nullptr) {
        out = into->room_for(announced);
        capacity = into->capacity();
    } else {
        LentBlock& block = held != nullptr ? *held : lent;
        block = LentBlock(announced);
        out = block.data();
        capacity = block.capacity();
    }
    auto bytes = thread_zstd_state().decompress(r.compressed_data, out, std::min(capacity, max));
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return use(*bytes);
}

}  // namespace

std::uint8_t* UnpackBuffer::room_for(std::size_t announced) {
    if (announced > capacity_) {
        const std::size_t grown = std::max(capacity_ * 2, announced);
        bytes_.reset();  // release before allocating the larger one
        util::check_address_space(grown);
        bytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(grown);
        capacity_ = grown;
        announced_ = 0;
    } else if (!bytes_) {
        util::check_address_space(capacity_);
        bytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(capacity_);
    }
    announced_ = std::max(announced_, std::min(announced, capacity_));
    return bytes_.get();
}

void UnpackBuffer::release_spare() noexcept {
    if (bytes_ && capacity_ > ZSTD_INITIAL_BUFFER_CAPACITY)
        util::release_pages(bytes_.get() + ZSTD_INITIAL_BUFFER_CAPACITY, capacity_ - ZSTD_INITIAL_BUFFER_CAPACITY);
    announced_ = std::min(announced_, ZSTD_INITIAL_BUFFER_CAPACITY);
}

Result<std::vector<std::uint8_t>> decompress_response_with_max(proto::ResponseData response, std::size_t max) {
    const std::int32_t algo = algo_of(response);
    if (algo == kAlgoNone) {
        if (response.compressed_data.size() > max)
            return std::unexpected(Error::decompress_message_too_large(response.compressed_data.size(), max));
        return std::vector<std::uint8_t>(response.compressed_data.begin(), response.compressed_data.end());
    }
    if (algo != kAlgoZstd) return std::unexpected(Error::decompress_unknown_algorithm(algo));
    return with_zstd_payload(response, max, [](std::span<const std::uint8_t> b) -> Result<std::vector<std::uint8_t>> {
        return std::vector<std::uint8_t>(b.begin(), b.end());
    });
}

namespace {

VoidResult full_decode(std::span<const std::uint8_t> bytes, std::optional<proto::DataTable>& decoded, TableView& view) {
    auto table = decode_table(bytes);
    if (!table) return std::unexpected(std::move(table.error()));
    view = TableView::of(decoded.emplace(std::move(*table)));
    return {};
}

// The first bytes of a zstd frame's content, up to `size` of them, into `out`; the frame may
// hold more. Nothing beyond the blocks those bytes need is decompressed. A context of its
// own, freed at once: a streaming context keeps buffers of a block and more, which the
// thread's one-shot context need not carry from then on. None on any zstd error.
std::optional<std::span<const std::uint8_t>> decompress_prefix(std::span<const std::uint8_t> frame, std::uint8_t* out,
                                                               std::size_t size) {
    // A frame's window sizes the buffers a streaming context allocates: one that asks for
    // more than 16 MiB is left to the full read, which writes into a buffer of its own.
    constexpr int kWindowLogMax = 24;
    const std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> stream(ZSTD_createDStream(), &ZSTD_freeDStream);
    if (!stream || ZSTD_isError(ZSTD_DCtx_setParameter(stream.get(), ZSTD_d_windowLogMax, kWindowLogMax)))
        return std::nullopt;
    ZSTD_inBuffer in{frame.data(), frame.size(), 0};
    ZSTD_outBuffer o{out, size, 0};
    while (o.pos < o.size) {
        const std::size_t in_before = in.pos;
        const std::size_t out_before = o.pos;
        const std::size_t status = ZSTD_decompressStream(stream.get(), &o, &in);
        if (ZSTD_isError(status)) return std::nullopt;
        if (status == 0 || (in.pos == in_before && o.pos == out_before)) break;  // the frame's end, or stuck
    }
    return std::span<const std::uint8_t>(out, o.pos);
}

}  // namespace

std::optional<std::vector<std::string>> leading_headers(const proto::ResponseData& chunk, std::size_t max) {
    // Headers come before the rows, and a header list rarely takes more than a few hundred bytes.
    constexpr std::size_t kPrefix = std::size_t{64} << 10;
    std::span<const std::uint8_t> bytes;
    std::unique_ptr<std::uint8_t[]> prefix;
    const std::int32_t algo = algo_of(chunk);
    if (algo == kAlgoZstd) {
        if (announced_size(chunk.original_size) > max) return std::nullopt;
        prefix = std::make_unique_for_overwrite<std::uint8_t[]>(kPrefix);
        auto got = decompress_prefix(chunk.compressed_data, prefix.get(), std::min(kPrefix, max));
        if (!got) return std::nullopt;
        bytes = *got;
    } else if (algo == kAlgoNone) {
        if (chunk.compressed_data.size() > max) return std::nullopt;
        bytes = chunk.compressed_data;
    } else {
        return std::nullopt;
    }
    cell_wire::Cursor r(bytes);
    std::vector<std::string> headers;
    std::span<const std::uint8_t> body;
    while (!r.done()) {
        const std::uint8_t key = *r.p++;
        if (key == cell_wire::kRowKey) return headers.empty() ? std::nullopt : std::optional(std::move(headers));
        if (key != cell_wire::kHeaderKey || !r.body(body) || !cell_wire::utf8(body)) return std::nullopt;
        headers.emplace_back(reinterpret_cast<const char*>(body.data()), body.size());
    }
    return std::nullopt;  // no row within the bytes read
}

Error chunk_out_of_memory(std::size_t compressed_bytes) {
    return Error::OutOfMemory{"could not allocate memory to decode a response chunk of " +
                              std::to_string(compressed_bytes) + " bytes"};
}

VoidResult decode_chunk_view(proto::ResponseData chunk, std::size_t max, ChunkView& out) {
    out.decoded_.reset();
    out.lent_ = {};
    out.owns_bytes_ = false;
    if (algo_of(chunk) != kAlgoNone) return decode_chunk_view_in_place(chunk, max, out);
    const std::size_t compressed = chunk.compressed_data.size();
    if (compressed > max) return std::unexpected(Error::decompress_message_too_large(compressed, max));
    out.payload_ = std::move(chunk.compressed_data);
    out.owns_bytes_ = true;
    try {
        return out.read(out.payload_);
    } catch (const std::bad_alloc&) {
        return std::unexpected(chunk_out_of_memory(compressed));
    }
}

VoidResult decode_chunk_view_in_place(const proto::ResponseData& chunk, std::size_t max, ChunkView& out) {
    out.decoded_.reset();
    out.lent_ = {};  // the last chunk's block goes back before this one's is taken
    out.owns_bytes_ = false;
    try {
        const std::int32_t algo = algo_of(chunk);
        if (algo == kAlgoZstd) {
            out.owns_bytes_ = true;
            return with_zstd_payload(
                chunk, max, [&out](std::span<const std::uint8_t> b) { return out.read(b); },
                out.lends_ ? nullptr : &out.unpacked_, &out.lent_);
        }
        if (algo != kAlgoNone) return std::unexpected(Error::decompress_unknown_algorithm(algo));
        if (chunk.compressed_data.size() > max)
            return std::unexpected(Error::decompress_message_too_large(chunk.compressed_data.size(), max));
        out.payload_ = {};
        return out.read(chunk.compressed_data);
    } catch (const std::bad_alloc&) {
        return std::unexpected(chunk_out_of_memory(chunk.compressed_data.size()));
    }
}

VoidResult ChunkView::read(std::span<const std::uint8_t> bytes) {
    bytes_ = bytes;  // decoded_ was reset by the caller before reading the chunk
    if (view_.read_lazily(bytes)) return {};
    return full_decode(bytes, decoded_, view_);
}

Result<bool> ChunkView::settle_failure() {
    view_.check_unloaded_rows();
    if (!view_.needs_full_decode()) return true;
    if (auto r = full_decode(bytes_, decoded_, view_); !r) return std::unexpected(std::move(r.error()));
    return false;
}

Result<proto::DataTable> ChunkView::take_table() {
    if (!decoded_) return decode_table(bytes_);
    proto::DataTable out = std::move(*decoded_);
    decoded_.reset();
    return out;
}

Result<proto::DataTable> decode_data_table_with_max(proto::ResponseData response, std::size_t max) {
    const std::int32_t algo = algo_of(response);
    if (algo == kAlgoZstd) return with_zstd_payload(response, max, decode_table);
    auto bytes = decompress_response_with_max(std::move(response), max);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return decode_table(*bytes);
}

}  // namespace corvexa::orva::decode
