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
// The tick records' vector (TickVector, columns.hpp) holds that by its type: growing it
// without a value does not compile, and only the row store, which writes every row it
// sizes for, works on the vector beneath.
//
// Allocations of kMappedBytes or more (the reservations a pull's rows go into, sized from
// the machine's memory) are address space mapped from the system, with no swap set aside:
// through operator new, the malloc of a sanitizer or memory checker loaded into the
// process would refuse a size like that, or fill it, instead of leaving it untouched (its
// front may be pages of rows freed before, util::map_rows). Under an address-space cap, a
// large allocation is refused (std::bad_alloc) where it would leave less than a margin
// free (check_address_space).
//
// A vector of such a mapping is cut to its rows with fit_to_rows(): the result's capacity
// is what stays mapped, so it grows as any vector does, never into address space handed back.
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "corvexa/util/kept/row_pages.hpp"
#include "corvexa/util/release_pages.hpp"

namespace corvexa::util {

namespace detail {
// A block fit_to_rows hands from one vector to another on this thread: the next
// allocate() of `elements` returns it; with `elements` 0, the next deallocate() of it is
// the old vector letting go, and frees nothing.
struct Handover {
    void* block = nullptr;
    std::size_t elements = 0;
};
inline thread_local Handover t_handover;
}  // namespace detail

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
        if (detail::t_handover.block != nullptr && detail::t_handover.elements == n)
            return static_cast<T*>(std::exchange(detail::t_handover.block, nullptr));
        if (n > std::allocator_traits<std::allocator<T>>::max_size(*this)) throw std::bad_alloc();
        check_address_space(n * sizeof(T));
        if (mapped(n)) return static_cast<T*>(map_rows(n * sizeof(T)));
        return std::allocator<T>::allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (detail::t_handover.block == p && detail::t_handover.elements == 0) {
            detail::t_handover.block = nullptr;  // handed over to the vector fit_to_rows made
            return;
        }
        if (mapped(n) || is_fitted_rows(p)) unmap_rows(p, n * sizeof(T));
        else std::allocator<T>::deallocate(p, n);
    }
    static constexpr bool mapped(std::size_t n) noexcept { return n >= kMappedBytes / sizeof(T); }

    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        if constexpr (!(std::is_trivially_copyable_v<U> && std::is_trivially_destructible_v<U>))
            ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        std::construct_at(p, std::forward<Args>(args)...);
    }

};

// A vector whose resize leaves plain-bytes elements unwritten (UninitAllocator).
template <class T>
using UninitVector = std::vector<T, UninitAllocator<T>>;

// `rows` in a vector that holds the address space of its rows only: a mapped one (a
// reservation far larger than its rows) is cut to its rows' pages (fit_rows), and the
// same rows, not moved nor copied, come back in a vector whose capacity ends where the
// mapping now does. Any other is returned as it is. Either way the result's capacity is
// memory it may write.
template <class T>
UninitVector<T> fit_to_rows(UninitVector<T>&& rows) noexcept {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
    if (!UninitAllocator<T>::mapped(rows.capacity())) return std::move(rows);
    T* const data = rows.data();
    const std::size_t size = rows.size();
    const std::size_t mapped = fit_rows(data, rows.capacity() * sizeof(T), size * sizeof(T));
    UninitVector<T> out;
    detail::t_handover = {data, mapped / sizeof(T)};
    out.reserve(mapped / sizeof(T));  // allocates nothing: takes `data`
    out.resize(size);                 // writes nothing: the rows are there
    detail::t_handover = {data, 0};
    UninitVector<T>().swap(rows);  // frees nothing
    detail::t_handover = {};
    return out;
}

}  // namespace corvexa::util
