#pragma once
// An allocator whose value-less construction leaves the bytes as they are, so that
// `resize` of a vector about to be written in full neither zero-fills nor touches its
// fresh pages: the thread that writes an element touches its page first.
//
// That holds for element types that are trivially copyable and trivially destructible
// (plain bytes, whose objects the allocation itself brings into being): their initial
// state, default member initialisers included, is skipped, so such an element holds
// nothing meaningful until it is written: every value-less construction does so
// (`resize(n)`, `emplace_back()`), and an element meant to start in its initial state is
// given it (`resize(n, T{})`, `emplace_back(T{})`). Any other type is default-initialised.
//
// Allocations of kMappedBytes or more (the reservations a pull's rows go into, sized from
// the machine's memory) are address space mapped from the system, with no swap set aside:
// through operator new, the malloc of a sanitizer or memory checker loaded into the
// process would refuse a size like that, or fill it, instead of leaving it untouched.
// Under an address-space cap, a large allocation is refused (std::bad_alloc) where it
// would leave less than a margin free (check_address_space).
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "corvexa/util/release_pages.hpp"

namespace corvexa::util {

template <class T>
struct UninitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() noexcept = default;
    template <class U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

    static constexpr std::size_t kMappedBytes = std::size_t{256} << 20;

    T* allocate(std::size_t n) {
        if (n > std::allocator_traits<std::allocator<T>>::max_size(*this)) throw std::bad_alloc();
        check_address_space(n * sizeof(T));
        if (mapped(n)) return static_cast<T*>(map_untouched(n * sizeof(T)));
        return std::allocator<T>::allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (mapped(n)) unmap_untouched(p, n * sizeof(T));
        else std::allocator<T>::deallocate(p, n);
    }
    // The address space of a mapped allocation of `n` elements past its first `keep`
    // handed back (trim_untouched), so that one holding far fewer elements than it was made
    // for holds little more than their pages; the vector holding it must then never grow in
    // place past `keep`. Nothing changes for an allocation that is not mapped.
    static void hand_back_tail(T* p, std::size_t n, std::size_t keep) noexcept {
        if (mapped(n)) trim_untouched(p, n * sizeof(T), keep * sizeof(T));
    }

    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        if constexpr (!(std::is_trivially_copyable_v<U> && std::is_trivially_destructible_v<U>))
            ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        std::construct_at(p, std::forward<Args>(args)...);
    }

private:
    static constexpr bool mapped(std::size_t n) noexcept { return n >= kMappedBytes / sizeof(T); }
};

// A vector whose resize leaves plain-bytes elements unwritten (UninitAllocator).
template <class T>
using UninitVector = std::vector<T, UninitAllocator<T>>;

}  // namespace corvexa::util
