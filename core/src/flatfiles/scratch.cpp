#include "corvexa/flatfiles/scratch.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string_view>

#include "corvexa/util/random_id.hpp"

namespace corvexa::flatfiles {
namespace {

std::unexpected<Error> errno_error() { return fail(Error::io(IoError::from_errno(errno))); }

}  // namespace

ScratchGuard::~ScratchGuard() {
    if (armed_) (void)::unlink(path_.c_str());
}

std::string scratch_name(std::string_view base, std::string_view suffix) {
    std::string out(base);
    out += '.';
    out += util::random_id::random_id_hex();
    out += suffix;
    return out;
}

namespace {

// The mask of a "Umask:" line of /proc/self/status (octal), none for any other line.
std::optional<mode_t> umask_of_status_line(std::string_view line) {
    constexpr std::string_view key = "Umask:";
    if (!line.starts_with(key)) return std::nullopt;
    line.remove_prefix(key.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    unsigned mask = 0;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), mask, 8);
    if (ec != std::errc{} || end == line.data() || mask > 0777) return std::nullopt;
    return static_cast<mode_t>(mask);
}

}  // namespace

mode_t new_file_mode() {
    // umask(2) can only be read by setting it, which would race other threads creating
    // files; the kernel also shows it here.
    if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        std::optional<mode_t> mask;
        while (!mask && std::fgets(line, sizeof line, f) != nullptr) mask = umask_of_status_line(line);
        std::fclose(f);
        if (mask) return static_cast<mode_t>(0666 & ~*mask);
    }
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

Result<ScratchFile> ScratchFile::create(const std::string& path, std::size_t buffer_size,
                                        std::optional<mode_t> mode_when_closed) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno_error();
    return ScratchFile(fd, buffer_size, mode_when_closed);
}

ScratchFile::ScratchFile(ScratchFile&& o) noexcept
    : fd_(o.fd_), mode_when_closed_(o.mode_when_closed_), buf_(std::move(o.buf_)) {
    o.fd_ = -1;
}

ScratchFile::~ScratchFile() {
    if (fd_ >= 0) ::close(fd_);
}

VoidResult ScratchFile::write(std::span<const std::uint8_t> bytes) {
    if (buf_.size() + bytes.size() > buf_.capacity()) {
        if (auto r = flush(); !r) return r;
        if (bytes.size() >= buf_.capacity()) {
            while (!bytes.empty()) {
                const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return errno_error();
                bytes = bytes.subspan(static_cast<std::size_t>(n));
            }
            return {};
        }
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    return {};
}

VoidResult ScratchFile::flush() {
    std::size_t done = 0;
    while (done < buf_.size()) {
        const ssize_t n = ::write(fd_, buf_.data() + done, buf_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            buf_.clear();
            return errno_error();
        }
        done += static_cast<std::size_t>(n);
    }
    buf_.clear();
    return {};
}

VoidResult ScratchFile::close() {
    auto flushed = flush();
    if (flushed && mode_when_closed_ && ::fchmod(fd_, *mode_when_closed_) != 0) flushed = errno_error();
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && flushed) return errno_error();
    return flushed;
}

VoidResult rename_over(const std::string& from, const std::string& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) return errno_error();
    return {};
}

Result<MappedFile> MappedFile::open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno_error();
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        auto e = errno_error();
        ::close(fd);
        return e;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size == 0) {
        ::close(fd);
        return MappedFile(nullptr, 0);
    }
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    const int saved = errno;
    ::close(fd);
    if (p == MAP_FAILED) return fail(Error::io(IoError::from_errno(saved)));
    (void)::madvise(p, size, MADV_SEQUENTIAL);
    return MappedFile(p, size);
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
}

}  // namespace corvexa::flatfiles
