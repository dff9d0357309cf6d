#pragma once
// Files that appear at their target only when complete: a scratch file beside the target,
// created fresh and private, written through a large buffer, then renamed over the target.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvexa/error.hpp"

namespace corvexa::flatfiles {

// Removes its file when dropped armed (errors ignored, a missing file is fine).
class ScratchGuard {
public:
    explicit ScratchGuard(std::string path) : path_(std::move(path)) {}
    ~ScratchGuard();
    ScratchGuard(const ScratchGuard&) = delete;
    ScratchGuard& operator=(const ScratchGuard&) = delete;

    const std::string& path() const noexcept { return path_; }
    void disarm() noexcept { armed_ = false; }

private:
    std::string path_;
    bool armed_ = true;
};

// "{base}.{32 random hex}{suffix}".
std::string scratch_name(std::string_view base, std::string_view suffix);

// The mode a file created now with mode 0666 gets: 0666 less the process umask.
mode_t new_file_mode();

// A write-only file created with O_CREAT|O_EXCL|O_NOFOLLOW and mode 0600 (an existing
// file or link of that name is refused), written through a buffer of `buffer_size`.
// With `mode_when_closed` the file takes that mode as it is closed, so it stays private
// while it is written and is renamed into place with the mode the caller wants.
class ScratchFile {
public:
    static Result<ScratchFile> create(const std::string& path, std::size_t buffer_size = 1 << 20,
                                      std::optional<mode_t> mode_when_closed = std::nullopt);
    ScratchFile(ScratchFile&& o) noexcept;
    ScratchFile& operator=(ScratchFile&&) = delete;
    ScratchFile(const ScratchFile&) = delete;
    ~ScratchFile();

    VoidResult write(std::span<const std::uint8_t> bytes);
    VoidResult write(std::string_view text) {
        return write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    VoidResult flush();
    // Flushes, sets the mode asked for at creation, and closes; the file stays where it is.
    VoidResult close();

private:
    ScratchFile(int fd, std::size_t buffer_size, std::optional<mode_t> mode_when_closed)
        : fd_(fd), mode_when_closed_(mode_when_closed) {
        buf_.reserve(buffer_size);
    }
    int fd_ = -1;
    std::optional<mode_t> mode_when_closed_;
    std::vector<std::uint8_t> buf_;
};

// rename(2) over the target; Error::Io on failure.
VoidResult rename_over(const std::string& from, const std::string& to);

// A whole file mapped read-only; an empty file maps to an empty span.
class MappedFile {
public:
    static Result<MappedFile> open(const std::string& path);
    MappedFile(MappedFile&& o) noexcept : data_(o.data_), size_(o.size_) { o.data_ = nullptr, o.size_ = 0; }
    MappedFile& operator=(MappedFile&&) = delete;
    MappedFile(const MappedFile&) = delete;
    ~MappedFile();
    std::span<const std::uint8_t> bytes() const noexcept { return {static_cast<const std::uint8_t*>(data_), size_}; }

private:
    MappedFile(void* data, std::size_t size) : data_(data), size_(size) {}
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace corvexa::flatfiles
