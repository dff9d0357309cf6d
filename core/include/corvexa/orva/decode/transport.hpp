#pragma once
// One ResponseData chunk to its DataTable: the size check against a limit, zstd
// decompression with a context kept per thread (into a ChunkView's own buffer, or, for a
// chunk decoded into a whole table or through a view that lends its output, a block lent
// from the kept unpacked blocks for that chunk alone, util/kept/blocks.hpp), and the table
// decode.
//
// Limits: an uncompressed payload longer than the limit, or a zstd chunk whose announced
// `original_size` exceeds it (a negative size counts as the largest), fails with
// MessageTooLarge before anything is decompressed. zstd writes at most
// min(buffer capacity, limit) bytes, so an understated size cannot make it produce more
// than the limit; a buffer holds at least 1 MiB and grows only to announced sizes that
// passed the check (a lent block: the announced size's size class, at least 1 MiB).
//
// Errors: Decompress (MessageTooLarge, UnknownAlgorithm, Zstd with the library's error
// name) or Decode (Protobuf with the decoder's text). Nothing here aborts: a zstd
// context that cannot be created is a Zstd error.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "corvexa/error.hpp"
#include "corvexa/orva/decode/table_view.hpp"
#include "corvexa/orva/proto/response.hpp"

namespace corvexa::orva::decode {

// The limit decode_data_table applies (recorded responses replayed without a channel).
inline constexpr std::size_t DEFAULT_MAX_MESSAGE_SIZE = 4'194'304;
// Capacity of a zstd output buffer when first created.
inline constexpr std::size_t ZSTD_INITIAL_BUFFER_CAPACITY = 1'048'576;

// The payload bytes: a copy of them when uncompressed, else an exact-size copy of the
// decompressed bytes (the block they were decompressed into goes back to its store).
Result<std::vector<std::uint8_t>> decompress_response_with_max(proto::ResponseData response, std::size_t max);

// The chunk's table. zstd output is decoded straight from the block lent for it.
Result<proto::DataTable> decode_data_table_with_max(proto::ResponseData response, std::size_t max);

inline Result<proto::DataTable> decode_data_table(proto::ResponseData response) {
    return decode_data_table_with_max(std::move(response), DEFAULT_MAX_MESSAGE_SIZE);
}

// Where zstd writes a chunk: raw storage that starts at ZSTD_INITIAL_BUFFER_CAPACITY and
// grows only to announced sizes that passed the limit check; nothing reads past what zstd
// wrote.
class UnpackBuffer {
public:
    // Room for `announced` bytes, or for the capacity when less was announced.
    std::uint8_t* room_for(std::size_t announced);
    std::size_t capacity() const noexcept { return capacity_; }

    // Hands back the pages past the initial capacity, so a full-size chunk's bytes are not
    // kept resident between chunks (the next large chunk touches them again). Nothing
    // written before may be read afterwards.
    void release_spare() noexcept;

    // The bytes past the initial capacity that chunks announced since the last
    // release_spare(): what that would hand back.
    std::size_t spare_bytes() const noexcept {
        return announced_ > ZSTD_INITIAL_BUFFER_CAPACITY ? announced_ - ZSTD_INITIAL_BUFFER_CAPACITY : 0;
    }

private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t capacity_ = ZSTD_INITIAL_BUFFER_CAPACITY;
    std::size_t announced_ = 0;  // the largest size announced since the last release, within the capacity
};

// A block of the kept unpacked blocks (util/kept/blocks.hpp) lent to one chunk's zstd
// output: room for the announced size, at least ZSTD_INITIAL_BUFFER_CAPACITY, and whatever
// its size class adds; given back to the store as it goes. Throws std::bad_alloc.
class LentBlock {
public:
    LentBlock() noexcept = default;
    explicit LentBlock(std::size_t announced);
    ~LentBlock() { give_back(); }
    LentBlock(LentBlock&& o) noexcept : data_(std::exchange(o.data_, nullptr)), bytes_(std::exchange(o.bytes_, 0)) {}
    LentBlock& operator=(LentBlock&& o) noexcept {
        if (this != &o) {
            give_back();
            data_ = std::exchange(o.data_, nullptr);
            bytes_ = std::exchange(o.bytes_, 0);
        }
        return *this;
    }
    LentBlock(const LentBlock&) = delete;
    LentBlock& operator=(const LentBlock&) = delete;

    std::uint8_t* data() const noexcept { return data_; }
    std::size_t capacity() const noexcept { return bytes_; }

private:
    void give_back() noexcept;

    std::uint8_t* data_ = nullptr;
    std::size_t bytes_ = 0;
};

// A decoded chunk as a TableView, holding what the view borrows. Reuse one per stream:
// its storage is kept between chunks.
//
// The view reads the usual encoding lazily, a block of rows at a time. A row decoder that
// fails over it may have failed because a row needs the full decoder (or is malformed);
// settle_failure() tells which.
class ChunkView {
public:
    // Where a zstd chunk is decompressed: into the view's own buffer, kept between chunks (a
    // decode thread's view, whose thread keeps it within its part of the budget), or into a
    // block lent for that chunk alone (LentBlock), given back by release_spare() or when the
    // next chunk is read: for a view that no thread of its own holds, such as a stream's,
    // whose io thread then keeps no buffer of its chunks.
    enum class Output : std::uint8_t { Own, Lent };

    // Its view's row list starts with one entry, so making one allocates (std::bad_alloc).
    ChunkView() = default;
    explicit ChunkView(Output output) : lends_(output == Output::Lent) {}

    const TableView& table() const noexcept { return view_; }
    TableView& table() noexcept { return view_; }

    // After a row decoder failed over table(): true when its failure stands; false when
    // the view has been rebuilt from the full decoder and the decoder should run again;
    // or the table's decode error.
    Result<bool> settle_failure();

    // The chunk as the full decoder gives it: the table a full decode already built
    // (moved out), or the chunk's bytes decoded now. Call it before the next chunk is
    // read into this view; table() is not to be read afterwards.
    Result<proto::DataTable> take_table();

    // Its zstd buffer's pages past the initial capacity handed back (UnpackBuffer), or the
    // block lent to its chunk given back; table() is not to be read afterwards.
    void release_spare() noexcept {
        unpacked_.release_spare();
        lent_ = {};
    }
    std::size_t spare_bytes() const noexcept { return unpacked_.spare_bytes(); }

    // Whether table() reads bytes of the view's own (a zstd chunk's output, or an
    // uncompressed payload moved in) rather than the chunk's message, which may then go.
    bool owns_bytes() const noexcept { return owns_bytes_; }

private:
    friend VoidResult decode_chunk_view(proto::ResponseData chunk, std::size_t max, ChunkView& out);
    friend VoidResult decode_chunk_view_in_place(const proto::ResponseData& chunk, std::size_t max, ChunkView& out);
    VoidResult read(std::span<const std::uint8_t> bytes);  // `bytes` as this chunk's encoding

    bool lends_ = false;                       // Output::Lent
    bool owns_bytes_ = false;                  // owns_bytes()
    UnpackBuffer unpacked_;                    // a zstd chunk's bytes (Output::Own)
    LentBlock lent_;                           // a zstd chunk's bytes (Output::Lent)
    proto::MessageBytes payload_;              // an uncompressed chunk's bytes
    std::span<const std::uint8_t> bytes_;      // the table's encoding (in one of those, or a borrowed chunk)
    std::optional<proto::DataTable> decoded_;  // a table only the full decoder could read
    TableView view_;
};

// The header list at the start of a chunk's table, read from the first bytes of its
// payload alone: decompressing a full-size chunk to learn its headers costs about as much
// as decoding it. None when the chunk fails the size check, when those bytes are not a
// header list followed by a row (a table without rows, headers longer than the bytes
// read, another encoding) or do not decompress: the full read then decides. The rest of
// the chunk is not looked at, so it may still fail to decode.
std::optional<std::vector<std::string>> leading_headers(const proto::ResponseData& chunk, std::size_t max);

// The error of a chunk whose decoding could not allocate the memory it needed.
Error chunk_out_of_memory(std::size_t compressed_bytes);

// Same checks and errors as decode_data_table_with_max, up to the table's rows: those are
// checked as they are read (see ChunkView); a refused allocation is chunk_out_of_memory. A zstd chunk is decompressed into `out`'s own
// buffer, so a view's bytes stay with the view whichever thread reads the next chunk.
VoidResult decode_chunk_view(proto::ResponseData chunk, std::size_t max, ChunkView& out);
// The same, reading `chunk` in place: an uncompressed chunk's view borrows its bytes, so
// `chunk` must outlive the view's use as well.
VoidResult decode_chunk_view_in_place(const proto::ResponseData& chunk, std::size_t max, ChunkView& out);

}  // namespace corvexa::orva::decode
