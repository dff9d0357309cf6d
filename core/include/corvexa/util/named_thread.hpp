#pragma once
// Threads that carry a name the operating system shows (cut to its 15-byte limit).
#include <pthread.h>

#include <algorithm>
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
// Written by every thread we start before it runs its body.
inline thread_local char t_thread_started = 0;
}  // namespace detail

// Starts `body` on a new thread named `name`. Throws std::system_error when the thread
// cannot be started, as std::thread does. The thread's thread-local data (allocated in
// full at the first touch of any; the C library ends the process when it cannot) is made
// as the thread starts, not at a first touch in the middle of some later call.
template <class F>
std::thread spawn_named(std::string_view name, F&& body) {
    return std::thread([n = std::string(name), b = std::forward<F>(body)]() mutable {
        detail::t_thread_started = 1;
        set_current_thread_name(n);
        b();
    });
}

}  // namespace corvexa::util
