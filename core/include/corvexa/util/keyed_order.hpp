#pragma once
// Values in the order their keys were first added, found by key in constant time: a
// vector of slots in that order with a flat hash index of positions into it (open
// addressing, probed linearly, at most half full), so that neither an entry nor its index
// costs an allocation of its own. Erasing leaves a hole that a compaction closes once
// holes outnumber the values, so every operation is amortised O(1). A Cursor walks the order while values are added and erased between its steps:
// it sees each value that is present when it gets there exactly once, those added after
// it started included, and none that was erased before it got there.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace corvexa::util {

template <class Key, class Value, class Hash = std::hash<Key>>
class KeyedOrder {
public:
    // A position in the order, by the sequence number of the next slot to look at; it
    // survives compactions, which move slots but keep their sequence numbers.
    struct Cursor {
        std::uint64_t next_seq = 0;
        std::size_t pos = 0;       // where next_seq was, as of `layout`
        std::uint64_t layout = 0;  // the compaction count `pos` was taken at
    };

    Value* find(const Key& key) noexcept {
        const std::size_t at = locate(key, Hash{}(key));
        return at == kNone ? nullptr : &slots_[position_of(table_[at]) - 1].item->second;
    }
    const Value* find(const Key& key) const noexcept { return const_cast<KeyedOrder*>(this)->find(key); }

    // Room for `n` values in all, without a rehash or a move of the slots on the way. The
    // room grows geometrically whatever `n` asks, so a caller that reserves one more before
    // each append still moves each value O(1) times on average. Erased values keep their
    // slots and their index entries until a compaction or a rehash, so the room is counted
    // beside them, and an index rebuilt for it has the slack an append's rebuild has.
    void reserve(std::size_t n) {
        if (n <= live_) return;
        const std::size_t slots = slots_.size() + (n - live_);
        if (slots > slots_.capacity()) {
            moved_ += slots_.size();
            slots_.reserve(std::max(slots, 2 * slots_.capacity()));
        }
        if (2 * (used_ + (n - live_)) > table_.size()) rebuild_index(n + live_ / 2);
    }

    // Adds `value` at the end; the key must not be present.
    Value& append(Key key, Value value) {
        const std::size_t h = Hash{}(key);
        // Room for half as many again: an index full of tombstones rebuilt for its values
        // alone could be full again after a few appends, and rebuilt every few.
        if (2 * (used_ + 1) > table_.size()) rebuild_index(live_ + 1 + live_ / 2);
        if (slots_.size() == slots_.capacity()) moved_ += slots_.size();
        slots_.push_back(Slot{next_seq_++, h, std::pair<Key, Value>(std::move(key), std::move(value))});
        place(h, static_cast<std::uint32_t>(slots_.size()));
        ++live_;
        return slots_.back().item->second;
    }

    bool erase(const Key& key) {
        const std::size_t at = locate(key, Hash{}(key));
        if (at == kNone) return false;
        slots_[position_of(table_[at]) - 1].item.reset();
        table_[at] = kTomb;
        --live_;
        if (slots_.size() > kMinCompact && live_ * 2 < slots_.size()) compact();
        return true;
    }

    void clear() noexcept {
        slots_.clear();
        std::ranges::fill(table_, std::uint64_t{0});
        used_ = 0;
        live_ = 0;
        ++layout_;
    }

    std::size_t size() const noexcept { return live_; }
    bool empty() const noexcept { return live_ == 0; }
    // The work of growth and compaction since construction: slots moved and index entries
    // written anew. Every operation being amortised O(1), it stays within a constant times
    // the number of operations.
    std::uint64_t moved() const noexcept { return moved_; }

    // `f(key, value)` for every value, in order.
    template <class F>
    void for_each(F&& f) const {
        for (const Slot& s : slots_)
            if (s.item) f(s.item->first, s.item->second);
    }

    // The next value at or after the cursor, which then moves past it; none at the end
    // (the cursor stays there, and sees what is appended later).
    std::optional<std::pair<const Key*, Value*>> next(Cursor& c) {
        auto found = peek(c);
        if (found) {
            ++c.pos;
            c.next_seq = slots_[c.pos - 1].seq + 1;
        }
        return found;
    }

    // The value the cursor is at (none at the end), the cursor moved onto it.
    std::optional<std::pair<const Key*, Value*>> peek(Cursor& c) {
        std::size_t pos = c.pos;
        if (c.layout != layout_) {
            pos = static_cast<std::size_t>(
                std::ranges::lower_bound(slots_, c.next_seq, {}, [](const Slot& s) { return s.seq; }) -
                slots_.begin());
        }
        while (pos < slots_.size() && !slots_[pos].item) ++pos;
        c.layout = layout_;
        c.pos = pos;
        if (pos >= slots_.size()) {
            c.next_seq = next_seq_;
            return std::nullopt;
        }
        Slot& s = slots_[pos];
        c.next_seq = s.seq;
        return std::pair<const Key*, Value*>(&s.item->first, &s.item->second);
    }

private:
    static constexpr std::size_t kMinCompact = 64;
    static constexpr std::size_t kNone = ~std::size_t{0};
    static constexpr std::uint32_t kTomb = ~std::uint32_t{0};  // a position erased; 0 is empty
    struct Slot {
        std::uint64_t seq;
        std::size_t hash;
        std::optional<std::pair<Key, Value>> item;
    };

    // An index entry: the slot's position + 1 in the low half (0 empty, kTomb erased) and
    // the hash's upper half above it, so that a probe passes over another key's entry
    // without reading its slot (a cache miss each, once the slots outgrow the cache).
    static std::uint32_t position_of(std::uint64_t entry) noexcept { return static_cast<std::uint32_t>(entry); }
    static std::uint32_t fragment_of(std::size_t h) noexcept {
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(h) >> 32);
    }

    // The index entry of `key`, or kNone.
    std::size_t locate(const Key& key, std::size_t h) const noexcept {
        if (table_.empty()) return kNone;
        const std::size_t mask = table_.size() - 1;
        const std::uint32_t fragment = fragment_of(h);
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            const std::uint64_t entry = table_[i];
            const std::uint32_t t = position_of(entry);
            if (t == 0) return kNone;
            if (t != kTomb && static_cast<std::uint32_t>(entry >> 32) == fragment) {
                const Slot& s = slots_[t - 1];
                if (s.hash == h && s.item->first == key) return i;
            }
        }
    }

    void place(std::size_t h, std::uint32_t position) noexcept {
        const std::size_t mask = table_.size() - 1;
        std::size_t i = h & mask;
        while (position_of(table_[i]) != 0 && position_of(table_[i]) != kTomb) i = (i + 1) & mask;
        if (position_of(table_[i]) == 0) ++used_;
        table_[i] = static_cast<std::uint64_t>(fragment_of(h)) << 32 | position;
    }

    // A new index for `room` values at most half full, over the slots as they are.
    void rebuild_index(std::size_t room) {
        table_.assign(std::bit_ceil(std::max<std::size_t>(2 * room + 2, 16)), 0);
        moved_ += table_.size();
        used_ = 0;
        for (std::size_t i = 0; i < slots_.size(); ++i)
            if (slots_[i].item) place(slots_[i].hash, static_cast<std::uint32_t>(i + 1));
    }

    void compact() {
        moved_ += slots_.size();
        std::erase_if(slots_, [](const Slot& s) { return !s.item; });
        rebuild_index(std::max(live_, table_.size() / 4));
        ++layout_;
    }

    std::vector<Slot> slots_;
    std::vector<std::uint64_t> table_;  // hash fragment, slot position + 1 (position_of)
    std::size_t used_ = 0;              // entries of the table not empty (tombstones too)
    std::size_t live_ = 0;
    std::uint64_t next_seq_ = 1;
    std::uint64_t layout_ = 0;
    std::uint64_t moved_ = 0;
};

}  // namespace corvexa::util
