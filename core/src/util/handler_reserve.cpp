#include "corvexa/util/handler_reserve.hpp"

#include <atomic>
#include <bit>
#include <cstdint>

namespace corvexa::util {

namespace {

static_assert(kReserveSlots == 64, "the slots taken are the bits of one word");

struct Reserve {
    alignas(std::max_align_t) unsigned char slots[kReserveSlots][kReserveSlotBytes];
    std::atomic<std::uint64_t> taken{0};

    bool holds(const void* p) const noexcept {
        const auto* b = static_cast<const unsigned char*>(p);
        return b >= &slots[0][0] && b < &slots[0][0] + sizeof(slots);
    }
};

// Never destroyed (its destructor does nothing): an operation may give its slot back as
// the process ends.
constinit Reserve g_reserve{};

bool over_aligned(std::size_t align) noexcept { return align > __STDCPP_DEFAULT_NEW_ALIGNMENT__; }

}  // namespace

namespace detail {

void* reserve_allocate(std::size_t bytes, std::size_t align) {
    if (bytes <= kReserveSlotBytes && align <= alignof(std::max_align_t)) {
        Reserve& r = g_reserve;
        std::uint64_t taken = r.taken.load(std::memory_order_relaxed);
        while (taken != ~std::uint64_t{0}) {
            const int slot = std::countr_one(taken);
            if (r.taken.compare_exchange_weak(taken, taken | (std::uint64_t{1} << slot), std::memory_order_acquire,
                                              std::memory_order_relaxed))
                return r.slots[slot];
        }
    }
    if (over_aligned(align)) return ::operator new(bytes, std::align_val_t{align});
    return ::operator new(bytes);
}

void reserve_deallocate(void* p, std::size_t bytes, std::size_t align) noexcept {
    Reserve& r = g_reserve;
    if (r.holds(p)) {
        const auto slot = static_cast<std::size_t>(static_cast<unsigned char*>(p) - &r.slots[0][0]) / kReserveSlotBytes;
        r.taken.fetch_and(~(std::uint64_t{1} << slot), std::memory_order_release);
        return;
    }
    if (over_aligned(align)) ::operator delete(p, bytes, std::align_val_t{align});
    else ::operator delete(p, bytes);
}

}  // namespace detail

std::size_t reserve_slots_taken() noexcept {
    return static_cast<std::size_t>(std::popcount(g_reserve.taken.load(std::memory_order_relaxed)));
}

}  // namespace corvexa::util
