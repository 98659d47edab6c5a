#pragma once
// A bounded map keyed by a MAC's text: every answer a discovery hears looks its MAC up here, so
// no allocation per datagram once it has held as many MACs. Values live in slots reused once
// forgotten, found through an open-addressed index at most half full, and chained least
// recently touched first, so a full map forgets the MAC touched longest ago. Slots come in
// chunks that never move, and each index place keeps its entry's hash: a growing map copies
// no value and hashes no MAC again, so no pass of a discovery's burst stalls while thousands
// of answers wait in the socket. It knows nothing of what it holds: which values may not be
// forgotten is the caller's to say.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

// A MAC's text as the map keys it (a device record's MAC field holds 32 characters).
constexpr std::size_t kLanMacKeyChars = 32;

// The hash of mac's characters (up to the field's) under key, and their count: the index's only
// use of them.
std::uint64_t TevLanMacHash(const std::uint64_t key[2], const char* mac, std::size_t* len);
// A fresh key for TevLanMacHash, from the OS.
void TevLanMacNewKey(std::uint64_t key[2]);

template <typename Value>
class LanMacMap {
public:
    // Tells whether a value may not be forgotten to make room (the caller holds it).
    using KeepCheck = std::function<bool(const char* mac, const Value& v)>;

    LanMacMap() { TevLanMacNewKey(hashKey_); }

    void setCapacity(std::size_t macs) { capacity_ = macs < 1 ? 1 : macs; }
    void setKeepCheck(KeepCheck keep) { keep_ = std::move(keep); }
    std::size_t size() const { return size_; }
    // Index places looked at by lookups since construction: the work a MAC's lookup costs.
    std::uint64_t probeSteps() const { return probeSteps_; }

    Value* find(const char* mac) {
        const int32_t s = slotOf(mac);
        return s < 0 ? nullptr : &entry(s).value;
    }
    const Value* find(const char* mac) const {
        const int32_t s = slotOf(mac);
        return s < 0 ? nullptr : &entry(s).value;
    }

    // The value of mac, made (value-initialised) when there is none, moved to the recently
    // touched end. A full map forgets the MAC touched longest ago that is not kept; a kept one
    // met on the way goes to the recent end, so a flood of made-up MACs walks past each kept MAC
    // once per round of the map, O(1) per touch amortised. Kept MACs beyond the capacity stay:
    // there are only as many as the user holds.
    Value& touch(const char* mac) {
        const char* text = mac != nullptr ? mac : "";
        std::size_t len = 0;
        const std::uint64_t hash = hashOf(text, &len);
        std::size_t at = index_.empty() ? 0 : probe(text, len, hash);
        const int32_t known = index_.empty() ? -1 : index_[at].slot - 1;
        if (known >= 0) {
            if (newest_ != known) {
                unlink(known);
                linkNewest(known);
            }
            return entry(known).value;
        }
        const std::size_t indexSize = index_.size(), before = size_;
        std::size_t skipped = 0;
        while (size_ >= capacity_ && oldest_ >= 0 && skipped < size_) {
            const int32_t oldest = oldest_;
            const entry_t& e = entry(oldest);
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
        int32_t s = free_;
        if (s >= 0) {
            free_ = entry(s).newer;
        } else {
            // A new chunk's memory is written as its slots are first used, not all at once.
            if (slotsMade_ == chunks_.size() * kSlotsPerChunk) {
                chunks_.emplace_back(std::make_unique_for_overwrite<entry_t[]>(kSlotsPerChunk));
            }
            s = static_cast<int32_t>(slotsMade_++);
        }
        entry_t& e = entry(s);
        e = entry_t{};
        std::memcpy(e.mac, text, len);
        e.mac[len] = '\0';
        index_[at] = place_t{s + 1, static_cast<uint32_t>(hash)};
        ++size_;
        linkNewest(s);
        return e.value;
    }

    // Forgets every MAC (the chunks stay, reused from the first slot) and takes a new key.
    void clear() {
        slotsMade_ = 0;
        index_.assign(index_.size(), place_t{0, 0});
        oldest_ = newest_ = free_ = -1;
        size_ = 0;
        TevLanMacNewKey(hashKey_);
    }

private:
    struct entry_t {
        char mac[kLanMacKeyChars + 1];
        int32_t older, newer;  // the recency chain (slot numbers, -1 at either end)
        Value value;
    };
    struct place_t {
        int32_t slot;   // slot + 1, 0 empty
        uint32_t hash;  // the entry's hash, low bits
    };
    static constexpr std::size_t kSlotsPerChunk = 256;

    entry_t& entry(int32_t s) {
        return chunks_[static_cast<std::size_t>(s) / kSlotsPerChunk][static_cast<std::size_t>(s) % kSlotsPerChunk];
    }
    const entry_t& entry(int32_t s) const {
        return chunks_[static_cast<std::size_t>(s) / kSlotsPerChunk][static_cast<std::size_t>(s) % kSlotsPerChunk];
    }
    // mac's hash under this run's key, and its length within the field.
    std::uint64_t hashOf(const char* mac, std::size_t* len) const { return TevLanMacHash(hashKey_, mac, len); }
    // The position of mac's slot in index_, or of the empty place it would take.
    std::size_t probe(const char* mac, std::size_t len, std::uint64_t hash) const {
        const std::size_t mask = index_.size() - 1;
        const auto tag = static_cast<uint32_t>(hash);
        for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
            ++probeSteps_;
            const place_t& place = index_[at];
            if (place.slot == 0) return at;
            if (place.hash != tag) continue;
            const char* held = entry(place.slot - 1).mac;
            if (std::memcmp(held, mac, len) == 0 && held[len] == '\0') return at;
        }
    }
    int32_t slotOf(const char* mac) const {
        if (size_ == 0) return -1;
        const char* text = mac != nullptr ? mac : "";
        std::size_t len = 0;
        const std::uint64_t hash = hashOf(text, &len);
        return index_[probe(text, len, hash)].slot - 1;
    }
    void unlink(int32_t s) {
        entry_t& e = entry(s);
        if (e.older >= 0) entry(e.older).newer = e.newer;
        if (e.newer >= 0) entry(e.newer).older = e.older;
        if (oldest_ == s) oldest_ = e.newer;
        if (newest_ == s) newest_ = e.older;
        e.older = e.newer = -1;
    }
    void linkNewest(int32_t s) {
        entry_t& e = entry(s);
        e.older = newest_;
        e.newer = -1;
        if (newest_ >= 0) entry(newest_).newer = s;
        newest_ = s;
        if (oldest_ < 0) oldest_ = s;
    }
    // Out of the order and the index (the entries after it in its run shift back, so a probe
    // never meets a hole before its own entry); the slot is reused by the next new MAC.
    void forget(int32_t s) {
        entry_t& e = entry(s);
        std::size_t len = 0;
        const std::uint64_t hash = hashOf(e.mac, &len);
        const std::size_t mask = index_.size() - 1;
        std::size_t hole = probe(e.mac, len, hash);
        index_[hole] = place_t{0, 0};
        for (std::size_t at = (hole + 1) & mask; index_[at].slot != 0; at = (at + 1) & mask) {
            const std::size_t home = index_[at].hash & mask;
            // The entry may fill the hole when its home is not within (hole, at].
            if (((at - home) & mask) >= ((at - hole) & mask)) {
                index_[hole] = index_[at];
                index_[at] = place_t{0, 0};
                hole = at;
            }
        }
        unlink(s);
        e.newer = free_;
        free_ = s;
        --size_;
    }
    // Twice the slots at least, so a probe stays short; every entry placed again by the hash
    // its place kept.
    void growIndex() {
        if (2 * (size_ + 1) <= index_.size()) return;
        std::size_t want = 64;
        while (want < 2 * (size_ + 1)) want *= 2;
        std::vector<place_t> old(want, place_t{0, 0});
        old.swap(index_);
        const std::size_t mask = want - 1;
        for (const place_t& place : old) {
            if (place.slot == 0) continue;
            std::size_t at = place.hash & mask;
            while (index_[at].slot != 0) at = (at + 1) & mask;
            index_[at] = place;
        }
    }

    std::size_t capacity_ = 2048;
    std::vector<std::unique_ptr<entry_t[]>> chunks_;
    std::size_t slotsMade_ = 0;
    std::vector<place_t> index_;
    std::uint64_t hashKey_[2] = {0, 0};  // new at construction and at every clear
    mutable std::uint64_t probeSteps_ = 0;
    int32_t oldest_ = -1, newest_ = -1;
    int32_t free_ = -1;  // forgotten slots, chained through `newer`
    std::size_t size_ = 0;
    KeepCheck keep_;
};
