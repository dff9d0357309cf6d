#pragma once
// Threads that carry a name the operating system shows (cut to its 15-byte limit).
#include <pthread.h>

#include <algorithm>
#include <exception>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace corvexa::util {

// Sets the calling thread's OS name to the first 15 bytes of `name`.
inline void set_current_thread_name(std::string_view name) noexcept {
    const std::string cut(name.substr(0, std::min<std::size_t>(name.size(), 15)));
    pthread_setname_np(pthread_self(), cut.c_str());
}

namespace detail {
inline thread_local char t_thread_started = 0;
}  // namespace detail

// Makes the calling thread's thread-local data now: this library's, and the C++ runtime's
// that the first exception thrown on the thread needs (a std::bad_alloc among them). The C
// library allocates a module's at the first touch of any, and ends the process when it
// cannot: each thread we start calls this first, and so does a call before it waits, so
// that happens as the thread starts (pools start when a client is made) or the call
// begins, not at a first touch in the middle of a call short of memory.
inline void make_thread_locals() noexcept {
    detail::t_thread_started = 1;
    (void)std::uncaught_exceptions();
}

// Starts `body` on a new thread named `name` (make_thread_locals() first). Throws
// std::system_error when the thread cannot be started, as std::thread does.
template <class F>
std::thread spawn_named(std::string_view name, F&& body) {
    return std::thread([n = std::string(name), b = std::forward<F>(body)]() mutable {
        make_thread_locals();
        set_current_thread_name(n);
        b();
    });
}

}  // namespace corvexa::util
