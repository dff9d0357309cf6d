#include "corvexa/util/secret.hpp"

#include <cerrno>
#include <cstring>
#include <string.h>  // explicit_bzero
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "corvexa/util/text.hpp"

namespace corvexa::util {

void secure_wipe(void* p, std::size_t n) noexcept {
    if (p != nullptr && n != 0) explicit_bzero(p, n);
}

SecretString SecretString::take(std::string&& text) {
    SecretString s(text);
    wipe(text);
    return s;
}

void SecretString::resize(std::size_t n) {
    if (n < bytes_.size()) secure_wipe(bytes_.data() + n, bytes_.size() - n);
    bytes_.resize(n);
}

void wipe(std::string& s) noexcept {
    // data()[0 ..= capacity()] is owned storage whether the text is inline or on the heap.
    secure_wipe(s.data(), s.capacity());
    s.clear();
}

namespace {

class IoErrorSource final : public ErrorSource {
public:
    explicit IoErrorSource(IoError e) : error_(std::move(e)) {}
    std::string display() const override { return error_.display(); }

private:
    IoError error_;
};

Error unreadable(std::string_view path, std::string_view what, IoError io) {
    std::string text = fmt::format("failed to read {} {}: {}", what, path, io.display());
    return Error::Config{ConfigErrorKind{ConfigErrorKind::Io{std::move(text)}}, fmt::format("{} unreadable", what),
                         std::make_shared<IoErrorSource>(std::move(io))};
}

class Fd {
public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

}  // namespace

Result<SecretString> read_secret_file(std::string_view path, std::string_view what) {
    // The file system would see only the text before the NUL: another file.
    if (path.find('\0') != std::string_view::npos)
        return fail(Error::config_invalid("path", fmt::format("{} path {} holds a NUL character", what,
                                                              text::debug_quote(path))));
    const std::string cpath(path);
    Fd fd(::open(cpath.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail(unreadable(path, what, IoError::from_errno(errno)));

    // Sized from the file so a regular file is read without the buffer regrowing; one
    // byte more lets the first read already see the end.
    std::size_t hint = 0;
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        hint = static_cast<std::size_t>(st.st_size) + 1;

    SecretString text;
    constexpr std::size_t kChunk = 64 * 1024;
    for (;;) {
        const std::size_t used = text.size();
        const std::size_t chunk = hint > used ? hint - used : kChunk;
        text.resize(used + chunk);
        const ssize_t n = ::read(fd.get(), text.data() + used, chunk);
        if (n < 0) {
            const int err = errno;
            text.resize(used);
            if (err == EINTR) continue;
            return fail(unreadable(path, what, IoError::from_errno(err)));
        }
        text.resize(used + static_cast<std::size_t>(n));
        if (n == 0) break;
    }
    if (!text::is_valid_utf8(text.view()))
        return fail(unreadable(path, what, IoError{IoErrorKind::InvalidData, 0, "stream did not contain valid UTF-8"}));
    return text;
}

}  // namespace corvexa::util
