#pragma once
// Values in the order their keys were first added, found by key in constant time: a
// vector of slots in that order with a hash index into it. Erasing leaves a hole that a
// compaction closes once holes outnumber the values, so every operation is amortised
// O(1). A Cursor walks the order while values are added and erased between its steps:
// it sees each value that is present when it gets there exactly once, those added after
// it started included, and none that was erased before it got there.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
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
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &slots_[it->second].item->second;
    }
    const Value* find(const Key& key) const noexcept {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &slots_[it->second].item->second;
    }

    // Adds `value` at the end; the key must not be present.
    Value& append(Key key, Value value) {
        index_.emplace(key, slots_.size());
        slots_.push_back(Slot{next_seq_++, std::pair<Key, Value>(std::move(key), std::move(value))});
        ++live_;
        return slots_.back().item->second;
    }

    bool erase(const Key& key) {
        auto it = index_.find(key);
        if (it == index_.end()) return false;
        slots_[it->second].item.reset();
        index_.erase(it);
        --live_;
        if (slots_.size() > kMinCompact && live_ * 2 < slots_.size()) compact();
        return true;
    }

    void clear() noexcept {
        slots_.clear();
        index_.clear();
        live_ = 0;
        ++layout_;
    }

    std::size_t size() const noexcept { return live_; }
    bool empty() const noexcept { return live_ == 0; }

    // `f(key, value)` for every value, in order.
    template <class F>
    void for_each(F&& f) const {
        for (const Slot& s : slots_)
            if (s.item) f(s.item->first, s.item->second);
    }

    // The next value at or after the cursor, which then moves past it; none at the end
    // (the cursor stays there, and sees what is appended later).
    std::optional<std::pair<const Key*, Value*>> next(Cursor& c) {
        std::size_t pos = c.pos;
        if (c.layout != layout_) {
            pos = static_cast<std::size_t>(
                std::ranges::lower_bound(slots_, c.next_seq, {}, [](const Slot& s) { return s.seq; }) -
                slots_.begin());
        }
        while (pos < slots_.size() && !slots_[pos].item) ++pos;
        c.layout = layout_;
        if (pos >= slots_.size()) {
            c.pos = pos;
            c.next_seq = next_seq_;
            return std::nullopt;
        }
        Slot& s = slots_[pos];
        c.pos = pos + 1;
        c.next_seq = s.seq + 1;
        return std::pair<const Key*, Value*>(&s.item->first, &s.item->second);
    }

private:
    static constexpr std::size_t kMinCompact = 64;
    struct Slot {
        std::uint64_t seq;
        std::optional<std::pair<Key, Value>> item;
    };

    void compact() {
        std::erase_if(slots_, [](const Slot& s) { return !s.item; });
        for (std::size_t i = 0; i < slots_.size(); ++i) index_[slots_[i].item->first] = i;
        ++layout_;
    }

    std::vector<Slot> slots_;
    std::unordered_map<Key, std::size_t, Hash> index_;
    std::size_t live_ = 0;
    std::uint64_t next_seq_ = 1;
    std::uint64_t layout_ = 0;
};

}  // namespace corvexa::util
