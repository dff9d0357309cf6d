#pragma once
// Buffers for texts that may hold a secret (a password, an API key, the contents of a
// credentials or .env file). Every byte such a buffer ever owned is overwritten with zeros
// before the memory goes back to the allocator: on destruction, on clear and when the
// buffer grows. A SecretString has no stream or format support, so it cannot end up in a
// log line or an error text by accident.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvexa/error.hpp"

namespace corvexa::util {

// Overwrites n bytes at p with zeros in a way the optimiser may not remove.
void secure_wipe(void* p, std::size_t n) noexcept;

// Allocator that wipes every block it releases.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT: rebinding
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        secure_wipe(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

class SecretString {
public:
    SecretString() = default;
    explicit SecretString(std::string_view text) { append(text); }
    // Copies the caller's text, then wipes and empties the caller's buffer.
    static SecretString take(std::string&& text);

    // Copies get a fresh wiping buffer; every released block is wiped by the allocator.
    SecretString(const SecretString&) = default;
    SecretString& operator=(const SecretString&) = default;
    SecretString(SecretString&&) noexcept = default;
    SecretString& operator=(SecretString&&) noexcept = default;
    ~SecretString() = default;

    std::string_view view() const noexcept { return {bytes_.data(), bytes_.size()}; }
    std::size_t size() const noexcept { return bytes_.size(); }
    bool empty() const noexcept { return bytes_.empty(); }
    char* data() noexcept { return bytes_.data(); }

    void append(std::string_view text) { bytes_.insert(bytes_.end(), text.begin(), text.end()); }
    void reserve(std::size_t n) { bytes_.reserve(n); }
    // Grows (zero-filled) or shrinks; bytes cut off are wiped at once.
    void resize(std::size_t n);
    void clear() noexcept { resize(0); }

private:
    std::vector<char, WipingAllocator<char>> bytes_;
};

// Wipes a std::string's whole buffer (inline or heap) and empties it.
void wipe(std::string& s) noexcept;

// Reads a whole file that may hold secrets into a wiping buffer and checks that it is
// UTF-8. `what` names the file in the error ("credentials file", ".env file"): on
// failure the result is a configuration error of kind Io carrying
// "failed to read {what} {path}: {os error}", with the message "{what} unreadable" and
// the I/O error as its source. A path holding a NUL character is refused before anything
// is opened, as an invalid value of the field "path".
Result<SecretString> read_secret_file(std::string_view path, std::string_view what);

}  // namespace corvexa::util
