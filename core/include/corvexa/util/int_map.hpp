#pragma once
// A map from 64-bit keys to values for the hot paths that look one up per item: open
// addressing over a power-of-two array, probed linearly from a multiplicative hash, never
// more than half full. A lookup is one multiply and, almost always, one cache line, where
// std::unordered_map takes a division and a chain of nodes apart in memory.
//
// Every key but kNoKey may be stored. Values must be default-constructible; a cleared or
// never-used slot holds a default value. Pointers to values stay valid until the next
// insertion or clear().
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace corvexa::util {

template <class V>
class IntMap {
public:
    static constexpr std::uint64_t kNoKey = ~std::uint64_t{0};

    V* find(std::uint64_t key) noexcept {
        if (count_ == 0) return nullptr;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = home(key);; i = (i + 1) & mask) {
            Slot& slot = slots_[i];
            if (slot.key == key) return &slot.value;
            if (slot.key == kNoKey) return nullptr;
        }
    }
    const V* find(std::uint64_t key) const noexcept { return const_cast<IntMap*>(this)->find(key); }

    // Starts bringing the slot where a lookup of `key` begins into the cache.
    void prefetch(std::uint64_t key) const noexcept {
        if (!slots_.empty()) __builtin_prefetch(&slots_[home(key)]);
    }

    // The value of `key`, a default one inserted when the key is new.
    V& operator[](std::uint64_t key) {
        if (V* found = find(key)) return *found;
        return insert_new(key);
    }

    // Replaces every value with a default one, so that what they own is released; keeps
    // the room.
    void clear() noexcept {
        for (Slot& slot : slots_) {
            if (slot.key == kNoKey) continue;
            slot.key = kNoKey;
            slot.value = V{};
        }
        count_ = 0;
    }

    std::size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }

private:
    struct Slot {
        std::uint64_t key = kNoKey;
        V value{};
    };

    std::size_t home(std::uint64_t key) const noexcept {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift_);
    }

    V& insert_new(std::uint64_t key) {
        if (2 * (count_ + 1) > slots_.size()) grow();
        return place(key);
    }

    V& place(std::uint64_t key) noexcept {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = home(key);
        while (slots_[i].key != kNoKey) i = (i + 1) & mask;
        ++count_;
        slots_[i].key = key;
        return slots_[i].value;
    }

    void grow() {
        std::vector<Slot> old = std::move(slots_);
        const std::size_t size = old.empty() ? kFirstSize : 2 * old.size();
        slots_ = std::vector<Slot>(size);
        shift_ = static_cast<unsigned>(64 - std::countr_zero(size));
        count_ = 0;
        for (Slot& slot : old)
            if (slot.key != kNoKey) place(slot.key) = std::move(slot.value);
    }

    static constexpr std::size_t kFirstSize = 64;

    std::vector<Slot> slots_;
    std::size_t count_ = 0;
    unsigned shift_ = 64;  // 64 - log2(slots_.size()) once there are slots
};

}  // namespace corvexa::util
