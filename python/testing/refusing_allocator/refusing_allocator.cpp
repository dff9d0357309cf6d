// A global operator new (and aligned_alloc) that can refuse the Nth allocation of one thread, for a child
// interpreter started with it preloaded (LD_PRELOAD): preloaded, it is the one the module,
// the C++ runtime and every thread of the process call. Nothing is refused until a thread
// arms its own plan, which counts that thread's allocations alone; the test hooks find
// the two functions below by name. Built for tests, never installed.
#include <cstdlib>
#include <new>

namespace {

struct Plan {
    bool armed;
    bool rest;
    bool reached;
    unsigned long target;
    unsigned long seen;
};
// Initial-exec: the library is loaded with the program, and operator new runs before any
// thread could ask for a dynamic slot.
__attribute__((tls_model("initial-exec"))) thread_local Plan t_plan{};

bool refuse_now() noexcept {
    Plan& p = t_plan;
    if (!p.armed) return false;
    const unsigned long n = p.seen++;
    if (n < p.target || (n > p.target && !p.rest)) return false;
    p.reached = true;
    return true;
}

void* take(std::size_t n) noexcept { return refuse_now() ? nullptr : std::malloc(n == 0 ? 1 : n); }

void* take_aligned(std::size_t n, std::align_val_t a) noexcept {
    if (refuse_now()) return nullptr;
    void* p = nullptr;
    const auto align = static_cast<std::size_t>(a);
    return ::posix_memalign(&p, align < sizeof(void*) ? sizeof(void*) : align, n == 0 ? 1 : n) == 0 ? p : nullptr;
}

}  // namespace

// From the calling thread's next allocation on, counted from 0: refuse allocation `n`,
// and with `rest` every later one too, until corvexa_refusal_end.
extern "C" __attribute__((visibility("default"))) void corvexa_refuse_allocation(unsigned long n, int rest) noexcept {
    t_plan = Plan{true, rest != 0, false, n, 0};
}

// Ends the calling thread's plan: whether an allocation was refused, and in `seen` how
// many it made meanwhile.
extern "C" __attribute__((visibility("default"))) int corvexa_refusal_end(unsigned long* seen) noexcept {
    Plan& p = t_plan;
    p.armed = false;
    if (seen != nullptr) *seen = p.seen;
    return p.reached ? 1 : 0;
}

// Asio takes its coroutine frames and handler memory from aligned_alloc (the build defines
// ASIO_HAS_STD_ALIGNED_ALLOC), past operator new: counted and refused the same way.
extern "C" __attribute__((visibility("default"))) void* aligned_alloc(std::size_t align, std::size_t n) noexcept {
    return take_aligned(n, std::align_val_t{align});
}

void* operator new(std::size_t n) {
    if (void* p = take(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return take(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return take(n); }
void* operator new(std::size_t n, std::align_val_t a) {
    if (void* p = take_aligned(n, a)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return ::operator new(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return take_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return take_aligned(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
