// SPDX-License-Identifier: MIT
// A small hash table with open addressing: one flat array of entries, linear
// probing, at most half full, no removal.
//
// What an entry is and how it is keyed is given by a traits type:
//
//   struct Traits {
//       using Key = ...;                         // compared with ==
//       using Entry = ...;                       // what a slot holds
//       static Entry emptyEntry();               // the value of a free slot
//       static bool isEmpty(const Entry &);      // whether a slot is free
//       static Key keyOf(const Entry &);         // the key of a used slot
//       static std::uint64_t hash(const Key &);  // its low bits pick the slot
//   };
//
// A set stores its keys as entries (with one key value kept back to mark a
// free slot); a map stores a key beside its value. Entries are plain values,
// copied in and out.
#pragma once

#include "driver/prefetch.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace os350 {

template <typename Traits> class OpenAddressingTable {
  public:
    using Key = typename Traits::Key;
    using Entry = typename Traits::Entry;

    // Empties the table and sizes it for `expected` entries without growing.
    // Its storage is kept when it is large enough and not far too large.
    void reset(std::size_t expected) {
        std::size_t capacity = minimumCapacity;
        while (capacity < 2 * expected)
            capacity *= 2;
        if (slots_.size() < capacity || slots_.size() > 8 * capacity)
            slots_.assign(capacity, Traits::emptyEntry());
        else
            std::fill(slots_.begin(), slots_.end(), Traits::emptyEntry());
        mask_ = slots_.size() - 1;
        used_ = 0;
    }

    // The entry with `key`, or null. The pointer is good until the next
    // insert or reset.
    const Entry *find(const Key &key) const {
        if (slots_.empty())
            return nullptr;
        for (std::size_t i = home(key);; i = (i + 1) & mask_) {
            const Entry &slot = slots_[i];
            if (Traits::isEmpty(slot))
                return nullptr;
            if (Traits::keyOf(slot) == key)
                return &slot;
        }
    }

    // Adds `entry` unless an entry with its key is there already; whether it
    // was added.
    bool insert(const Entry &entry) {
        if (2 * (used_ + 1) > slots_.size())
            grow();
        const Key key = Traits::keyOf(entry);
        for (std::size_t i = home(key);; i = (i + 1) & mask_) {
            Entry &slot = slots_[i];
            if (Traits::isEmpty(slot)) {
                slot = entry;
                ++used_;
                return true;
            }
            if (Traits::keyOf(slot) == key)
                return false;
        }
    }

    // Asks for the memory of the slot where the search for `key` starts, so
    // that a find or insert a little later does not wait for it.
    void prefetch(const Key &key) const {
        if (!slots_.empty())
            os350::prefetch(&slots_[home(key)]);
    }

    std::size_t size() const { return used_; }
    std::size_t capacity() const { return slots_.size(); }

  private:
    static constexpr std::size_t minimumCapacity = 16;

    std::size_t home(const Key &key) const { return std::size_t(Traits::hash(key)) & mask_; }

    // Doubles the table (or makes its first one) and places every entry again.
    void grow() {
        std::vector<Entry> old(slots_.empty() ? minimumCapacity : 2 * slots_.size(),
                               Traits::emptyEntry());
        old.swap(slots_);
        mask_ = slots_.size() - 1;
        for (const Entry &entry : old) {
            if (Traits::isEmpty(entry))
                continue;
            std::size_t i = home(Traits::keyOf(entry));
            while (!Traits::isEmpty(slots_[i]))
                i = (i + 1) & mask_;
            slots_[i] = entry;
        }
    }

    std::vector<Entry> slots_;
    std::size_t mask_ = 0;
    std::size_t used_ = 0;
};

} // namespace os350
