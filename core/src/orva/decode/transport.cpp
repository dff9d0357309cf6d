#include "corvexa/orva/decode/transport.hpp"

#include <zstd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <span>
#include <string>


namespace corvexa::orva::decode {

namespace {

constexpr std::int32_t kAlgoNone = 0;
constexpr std::int32_t kAlgoZstd = 1;

Error zstd_error(std::string name) {
    return Error::Decompress{DecompressErrorKind{DecompressErrorKind::Zstd{name}}, std::move(name)};
}

// One per decoding thread: a context reused for every chunk and an output buffer that
// only grows. The buffer is raw storage: zstd writes it, nothing reads past what it wrote.
class ZstdState {
public:
    // The decompressed bytes, valid until the next call on this thread.
    Result<std::span<const std::uint8_t>> decompress(std::span<const std::uint8_t> frame, std::size_t announced,
                                                     std::size_t max) {
        if (!ctx_) ctx_.reset(ZSTD_createDCtx());  // retried on the next chunk after a failure
        if (!ctx_) return std::unexpected(zstd_error("zstd decompressor creation failed (possible OOM)"));
        if (announced > capacity_) {
            const std::size_t grown = std::max(capacity_ * 2, announced);
            buffer_.reset();  // release before allocating the larger one
            buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(grown);
            capacity_ = grown;
        } else if (!buffer_) {
            buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(capacity_);
        }
        const std::size_t bound = std::min(capacity_, max);
        const std::size_t n = ZSTD_decompressDCtx(ctx_.get(), buffer_.get(), bound, frame.data(), frame.size());
        if (ZSTD_isError(n)) return std::unexpected(zstd_error(ZSTD_getErrorName(n)));
        return std::span<const std::uint8_t>(buffer_.get(), n);
    }

private:
    struct FreeCtx {
        void operator()(ZSTD_DCtx* c) const noexcept { ZSTD_freeDCtx(c); }
    };
    std::unique_ptr<ZSTD_DCtx, FreeCtx> ctx_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t capacity_ = ZSTD_INITIAL_BUFFER_CAPACITY;
};

ZstdState& thread_zstd_state() {
    thread_local ZstdState state;
    return state;
}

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

// Decompresses a zstd chunk into the thread's buffer and hands the bytes to `use`,
// which must be done with them before returning.
template <class Use>
auto with_zstd_payload(const proto::ResponseData& r, std::size_t max, Use&& use)
    -> decltype(use(std::span<const std::uint8_t>{})) {
    const std::size_t announced = announced_size(r.original_size);
    if (announced > max) return std::unexpected(Error::decompress_message_too_large(announced, max));
    auto bytes = thread_zstd_state().decompress(r.compressed_data, announced, max);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return use(*bytes);
}

}  // namespace

Result<std::vector<std::uint8_t>> decompress_response_with_max(proto::ResponseData response, std::size_t max) {
    const std::int32_t algo = algo_of(response);
    if (algo == kAlgoNone) {
        if (response.compressed_data.size() > max)
            return std::unexpected(Error::decompress_message_too_large(response.compressed_data.size(), max));
        return std::move(response.compressed_data);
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

}  // namespace

VoidResult decode_chunk_view(proto::ResponseData chunk, std::size_t max, ChunkView& out) {
    out.decoded_.reset();
    auto read = [&](std::span<const std::uint8_t> bytes) -> VoidResult {
        out.bytes_ = bytes;
        if (out.view_.read_lazily(bytes)) return {};
        return full_decode(bytes, out.decoded_, out.view_);
    };
    if (algo_of(chunk) == kAlgoZstd) return with_zstd_payload(chunk, max, read);
    auto bytes = decompress_response_with_max(std::move(chunk), max);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    out.payload_ = std::move(*bytes);
    return read(out.payload_);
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
