#pragma once
// A bounded map keyed by a MAC's text: every answer a discovery hears looks its MAC up here, so
// no allocation per datagram once it has held as many MACs. Values live in slots reused once
// forgotten, found through an open-addressed index (slot + 1, 0 empty) at most half full, and
// chained least recently touched first, so a full map forgets the MAC touched longest ago. It
// knows nothing of what it holds: which values may not be forgotten is the caller's to say.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

// A MAC's text as the map keys it (a device record's MAC field holds 32 characters).
constexpr std::size_t kLanMacKeyChars = 32;

// The hash of mac's characters (up to the field's) and their count: the index's only use of them.
std::uint64_t TevLanMacHash(const char* mac, std::size_t* len);

template <typename Value>
class LanMacMap {
public:
    // Tells whether a value may not be forgotten to make room (the caller holds it).
    using KeepCheck = std::function<bool(const char* mac, const Value& v)>;

    void setCapacity(std::size_t macs) { capacity_ = macs < 1 ? 1 : macs; }
    void setKeepCheck(KeepCheck keep) { keep_ = std::move(keep); }
    std::size_t size() const { return size_; }

    Value* find(const char* mac) {
        const int32_t slot = slotOf(mac);
        return slot < 0 ? nullptr : &slots_[static_cast<std::size_t>(slot)].value;
    }
    const Value* find(const char* mac) const {
        const int32_t slot = slotOf(mac);
        return slot < 0 ? nullptr : &slots_[static_cast<std::size_t>(slot)].value;
    }

    // The value of mac, made (value-initialised) when there is none, moved to the recently
    // touched end. A full map forgets the MAC touched longest ago that is not kept; a kept one
    // met on the way goes to the recent end, so a flood of made-up MACs walks past each kept MAC
    // once per round of the map, O(1) per touch amortised. Kept MACs beyond the capacity stay:
    // there are only as many as the user holds.
    Value& touch(const char* mac) {
        const char* text = mac != nullptr ? mac : "";
        std::size_t len = 0;
        const std::uint64_t hash = TevLanMacHash(text, &len);
        std::size_t at = index_.empty() ? 0 : probe(text, len, hash);
        const int32_t known = index_.empty() ? -1 : index_[at] - 1;
        if (known >= 0) {
            if (newest_ != known) {
                unlink(known);
                linkNewest(known);
            }
            return slots_[static_cast<std::size_t>(known)].value;
        }
        const std::size_t indexSize = index_.size(), before = size_;
        std::size_t skipped = 0;
        while (size_ >= capacity_ && oldest_ >= 0 && skipped < size_) {
            const int32_t oldest = oldest_;
            const entry_t& e = slots_[static_cast<std::size_t>(oldest)];
            if (keep_ && keep_(e.mac, e.value)) {
                unlink(oldest);
                linkNewest(oldest);
                ++skipped;
                continue;
            }
            forget(oldest);
        }
        growIndex();
        // A forgotten entry or a larger index moved the place this MAC takes.
        if (size_ != before || index_.size() != indexSize) at = probe(text, len, hash);
        int32_t slot = free_;
        if (slot >= 0) {
            free_ = slots_[static_cast<std::size_t>(slot)].newer;
            slots_[static_cast<std::size_t>(slot)] = entry_t{};
        } else {
            slot = static_cast<int32_t>(slots_.size());
            slots_.emplace_back();
        }
        entry_t& e = slots_[static_cast<std::size_t>(slot)];
        std::memcpy(e.mac, text, len);
        e.mac[len] = '\0';
        index_[at] = slot + 1;
        ++size_;
        linkNewest(slot);
        return e.value;
    }

    void clear() {
        slots_.clear();
        index_.assign(index_.size(), 0);
        oldest_ = newest_ = free_ = -1;
        size_ = 0;
    }

private:
    struct entry_t {
        char mac[kLanMacKeyChars + 1];
        int32_t older, newer;  // the recency chain (slot numbers, -1 at either end)
        Value value;
    };

    // The position of mac's slot in index_, or of the empty place it would take.
    std::size_t probe(const char* mac, std::size_t len, std::uint64_t hash) const {
        const std::size_t mask = index_.size() - 1;
        for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
            const int32_t slot = index_[at] - 1;
            if (slot < 0) return at;
            const char* held = slots_[static_cast<std::size_t>(slot)].mac;
            if (std::memcmp(held, mac, len) == 0 && held[len] == '\0') return at;
        }
    }
    int32_t slotOf(const char* mac) const {
        if (size_ == 0) return -1;
        const char* text = mac != nullptr ? mac : "";
        std::size_t len = 0;
        const std::uint64_t hash = TevLanMacHash(text, &len);
        return index_[probe(text, len, hash)] - 1;
    }
    void unlink(int32_t slot) {
        entry_t& e = slots_[static_cast<std::size_t>(slot)];
        if (e.older >= 0) slots_[static_cast<std::size_t>(e.older)].newer = e.newer;
        if (e.newer >= 0) slots_[static_cast<std::size_t>(e.newer)].older = e.older;
        if (oldest_ == slot) oldest_ = e.newer;
        if (newest_ == slot) newest_ = e.older;
        e.older = e.newer = -1;
    }
    void linkNewest(int32_t slot) {
        entry_t& e = slots_[static_cast<std::size_t>(slot)];
        e.older = newest_;
        e.newer = -1;
        if (newest_ >= 0) slots_[static_cast<std::size_t>(newest_)].newer = slot;
        newest_ = slot;
        if (oldest_ < 0) oldest_ = slot;
    }
    // Out of the order and the index (the entries after it in its run shift back, so a probe
    // never meets a hole before its own entry); the slot is reused by the next new MAC.
    void forget(int32_t slot) {
        entry_t& e = slots_[static_cast<std::size_t>(slot)];
        std::size_t len = 0;
        const std::uint64_t hash = TevLanMacHash(e.mac, &len);
        const std::size_t mask = index_.size() - 1;
        std::size_t hole = probe(e.mac, len, hash);
        index_[hole] = 0;
        for (std::size_t at = (hole + 1) & mask; index_[at] != 0; at = (at + 1) & mask) {
            const char* other = slots_[static_cast<std::size_t>(index_[at] - 1)].mac;
            std::size_t otherLen = 0;
            const std::size_t home = TevLanMacHash(other, &otherLen) & mask;
            // The entry may fill the hole when its home is not within (hole, at].
            if (((at - home) & mask) >= ((at - hole) & mask)) {
                index_[hole] = index_[at];
                index_[at] = 0;
                hole = at;
            }
        }
        unlink(slot);
        e.newer = free_;
        free_ = slot;
        --size_;
    }
    // Twice the slots at least, so a probe stays short; every entry placed again.
    void growIndex() {
        if (2 * (size_ + 1) <= index_.size()) return;
        std::size_t want = 64;
        while (want < 2 * (size_ + 1)) want *= 2;
        index_.assign(want, 0);
        const std::size_t mask = want - 1;
        for (int32_t s = oldest_; s >= 0; s = slots_[static_cast<std::size_t>(s)].newer) {
            const char* mac = slots_[static_cast<std::size_t>(s)].mac;
            std::size_t len = 0;
            std::size_t at = TevLanMacHash(mac, &len) & mask;
            while (index_[at] != 0) at = (at + 1) & mask;
            index_[at] = s + 1;
        }
    }

    std::size_t capacity_ = 2048;
    std::vector<entry_t> slots_;
    std::vector<int32_t> index_;
    int32_t oldest_ = -1, newest_ = -1;
    int32_t free_ = -1;  // forgotten slots, chained through `newer`
    std::size_t size_ = 0;
    KeepCheck keep_;
};
