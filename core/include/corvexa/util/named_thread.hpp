#pragma once
// Threads that carry a name the operating system shows (cut to its 15-byte limit).
#include <cxxabi.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include "corvexa/util/library_mutex.hpp"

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
// The thread's first allocation is made here too: it gives the thread its allocator arena.
// A thread that allocates first under an address-space cap with no room left for an arena
// gets none, and each of its allocations then maps pages of its own (4 KiB for 64 bytes):
// a few thousand small ones use up megabytes of the cap, and what the process needs next
// (an event loop's hand-off of a result) finds no room.
inline void make_thread_locals() noexcept {
    detail::t_thread_started = 1;
    // The runtime's lookup is declared const (and std::uncaught_exceptions() pure): a call
    // whose result goes unused is dropped, so the result is handed to an empty asm.
    void* runtime_globals = abi::__cxa_get_globals();
    asm volatile("" : : "r"(runtime_globals) : "memory");
    void* volatile first = std::malloc(1);  // volatile: a pair with nothing between is dropped
    std::free(first);
}

// Holds a thread's start until the new thread has made its thread-local data
// (make_thread_locals). A thread's start returns before the thread first runs, and on a
// loaded machine that may be well after: a limit its starter sets meanwhile (an
// address-space cap, once the client exists) would meet the thread's first allocations.
class ThreadStarted {
public:
    // On the new thread. The waiter, once woken, may end this object: it is notified under
    // the lock, which it takes back only once this returns.
    void open() noexcept {
        std::lock_guard lk(mu_);
        open_ = true;
        cv_.notify_one();
    }
    // On the starter, once the thread has been started.
    void wait() noexcept {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return open_; });
    }

private:
    util::Mutex mu_;
    util::CondVar cv_;
    bool open_ = false;
};

// Blocks, on the calling thread, the signals a process gets from outside (Ctrl-C's
// SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2). The kernel hands such a
// signal to any thread that does not block it; on one of ours, the application's main
// thread would learn of it only when it next woke (an asyncio loop asleep for 30 s waits
// that long for its Ctrl-C). Every thread this library starts calls it first, so those
// signals go to the application's threads.
inline void leave_process_signals_to_the_application() noexcept {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2}) sigaddset(&set, sig);
    (void)pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The first steps of every thread this library starts: those signals blocked, its
// thread-local data made, then its starter let go (the last touch of `started`, which
// ends with the starter's wait).
inline void begin_library_thread(ThreadStarted& started) noexcept {
    leave_process_signals_to_the_application();
    make_thread_locals();
    started.open();
}

// Starts `body` on a new thread named `name` (those signals blocked and
// make_thread_locals() first), and returns once the thread has made its thread-local data.
// Throws std::system_error when the thread cannot be started, as std::thread does.
template <class F>
std::thread spawn_named(std::string_view name, F&& body) {
    ThreadStarted started;
    std::thread thread([&started, n = std::string(name), b = std::forward<F>(body)]() mutable {
        begin_library_thread(started);
        set_current_thread_name(n);
        b();
    });
    started.wait();
    return thread;
}

// The stack of the threads that run only this library's code (the runtime's workers, the
// decode pool). std::thread takes the process's default, the stack limit (8 MiB on most
// systems): address space that a process under a limit (ulimit -v) may not have for a
// thread per CPU, though the threads never use it. The sanitizer's frames are larger.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t kLibraryThreadStack = std::size_t{8} << 20;
#else
inline constexpr std::size_t kLibraryThreadStack = std::size_t{2} << 20;
#endif

// A thread started with a stack of a given size, named, its thread-local data made first
// and before its start returns (as spawn_named does). Joinable until joined or detached;
// destroying or assigning over a joinable one ends the process, as std::thread does.
class SizedThread {
public:
    SizedThread() noexcept = default;
    // Throws std::system_error when the thread cannot be started, as std::thread does.
    template <class F>
    SizedThread(std::string_view name, std::size_t stack_bytes, F&& body) {
        start(std::string(name), stack_bytes, std::function<void()>(std::forward<F>(body)));
    }
    SizedThread(SizedThread&& o) noexcept : handle_(o.handle_), joinable_(std::exchange(o.joinable_, false)) {}
    SizedThread& operator=(SizedThread&& o) noexcept {
        if (joinable_) std::terminate();
        handle_ = o.handle_;
        joinable_ = std::exchange(o.joinable_, false);
        return *this;
    }
    SizedThread(const SizedThread&) = delete;
    SizedThread& operator=(const SizedThread&) = delete;
    ~SizedThread() {
        if (joinable_) std::terminate();
    }

    bool joinable() const noexcept { return joinable_; }
    // Whether the calling thread is this one.
    bool is_current() const noexcept { return joinable_ && pthread_equal(handle_, pthread_self()) != 0; }
    void join() {
        if (!joinable_) throw std::system_error(std::make_error_code(std::errc::invalid_argument));
        if (const int rc = pthread_join(handle_, nullptr); rc != 0) throw std::system_error(rc, std::generic_category());
        joinable_ = false;
    }
    void detach() {
        if (!joinable_) throw std::system_error(std::make_error_code(std::errc::invalid_argument));
        pthread_detach(handle_);
        joinable_ = false;
    }

private:
    struct Start {
        std::string name;
        std::function<void()> body;
        ThreadStarted* started;  // the starter's: gone once opened
    };

    // Not noexcept: a thread ended by the C library (pthread_exit, the interpreter's
    // finalisation) unwinds through it.
    static void* run(void* arg) {
        const std::unique_ptr<Start> start(static_cast<Start*>(arg));
        begin_library_thread(*start->started);
        set_current_thread_name(start->name);
        start->body();
        return nullptr;
    }

    void start(std::string name, std::size_t stack_bytes, std::function<void()> body) {
        ThreadStarted started;
        auto start = std::make_unique<Start>(Start{std::move(name), std::move(body), &started});
        pthread_attr_t attr;
        if (const int rc = pthread_attr_init(&attr); rc != 0) throw std::system_error(rc, std::generic_category());
        int rc = pthread_attr_setstacksize(&attr, stack_bytes);
        if (rc == 0) rc = pthread_create(&handle_, &attr, &SizedThread::run, start.get());
        pthread_attr_destroy(&attr);
        if (rc != 0) throw std::system_error(rc, std::generic_category());
        (void)start.release();  // the thread owns it now
        joinable_ = true;
        started.wait();
    }

    pthread_t handle_{};
    bool joinable_ = false;
};

}  // namespace corvexa::util
