#pragma once
// Memory for the operations of a completion that must not be lost for want of memory: a
// connection's write, whose completion is the only thing that lets the connection write
// again. asio allocates such an operation through its handler's allocator as it starts and
// again as it hands the completion to the handler's strand; a refused hand-over drops the
// handler uncalled, and the connection then waits for ever on a write that ended.
//
// ReserveAllocator takes that memory from a small block of static storage shared by the
// process (kReserveSlots slots of kReserveSlotBytes), which nothing else can use up: a
// connection has one write out, and at most two of its operations live at once. Larger
// requests, or one made while every slot is taken, go to operator new as usual.
#include <cstddef>
#include <new>

namespace corvexa::util {

inline constexpr std::size_t kReserveSlots = 64;
inline constexpr std::size_t kReserveSlotBytes = 1024;

namespace detail {
void* reserve_allocate(std::size_t bytes, std::size_t align);  // throws std::bad_alloc
void reserve_deallocate(void* p, std::size_t bytes, std::size_t align) noexcept;
}  // namespace detail

// The slots taken now (for tests).
std::size_t reserve_slots_taken() noexcept;

template <class T>
class ReserveAllocator {
public:
    using value_type = T;

    ReserveAllocator() noexcept = default;
    template <class U>
    ReserveAllocator(const ReserveAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

    T* allocate(std::size_t n) { return static_cast<T*>(detail::reserve_allocate(n * sizeof(T), alignof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { detail::reserve_deallocate(p, n * sizeof(T), alignof(T)); }

    template <class U>
    bool operator==(const ReserveAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace corvexa::util
