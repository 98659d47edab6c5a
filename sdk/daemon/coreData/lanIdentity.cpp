#include "coreData/lanIdentity.h"

#include <cstdio>
#include <cstring>

#include "coreData/deviceInfo.h"

bool TevLanSameIdentity(const lanIdentity_t& a, const lanIdentity_t& b) {
    return a.type == b.type && std::strncmp(a.did, b.did, sizeof(a.did)) == 0 &&
           std::strncmp(a.productKey, b.productKey, sizeof(a.productKey)) == 0;
}

namespace {

// Up to size - 1 characters and the NUL; the rest of `to` stays zero. Every datagram makes an
// identity: no formatting for a copy.
void copyText(char* to, std::size_t size, const char* from) {
    if (from == nullptr) return;
    for (std::size_t i = 0; i + 1 < size && from[i] != '\0'; ++i) to[i] = from[i];
}

}  // namespace

lanIdentity_t TevLanMakeIdentity(const char* did, const char* productKey, int32_t type) {
    lanIdentity_t id{};
    copyText(id.did, sizeof(id.did), did);
    copyText(id.productKey, sizeof(id.productKey), productKey);
    id.type = type;
    return id;
}

bool TevLanRecordIsLocal(int32_t fd, int32_t status) { return fd > 0 && status == DeviceStatusControlled; }

void LanIdentityBook::tick(time_t now, bool listening) {
    if (ticked_ && listening && now > lastNow_) clock_ += now - lastNow_;
    ticked_ = true;
    lastNow_ = now;
}

namespace {

// FNV-1a over the MAC's characters (up to the field's), and their count.
std::uint64_t macHash(const char* mac, std::size_t* len) {
    std::uint64_t h = 1469598103934665603ull;
    std::size_t i = 0;
    for (; i < kLanMacKeyChars && mac[i] != '\0'; ++i) {
        h ^= static_cast<unsigned char>(mac[i]);
        h *= 1099511628211ull;
    }
    *len = i;
    return h;
}

}  // namespace

std::size_t LanIdentityBook::probe(const char* mac, std::size_t len, std::uint64_t hash) const {
    const std::size_t mask = index_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        const int32_t slot = index_[at] - 1;
        if (slot < 0) return at;
        const char* held = slots_[static_cast<std::size_t>(slot)].mac;
        if (std::memcmp(held, mac, len) == 0 && held[len] == '\0') return at;
    }
}

int32_t LanIdentityBook::slotOf(const char* mac) const {
    if (size_ == 0) return -1;
    const char* text = mac != nullptr ? mac : "";
    std::size_t len = 0;
    const std::uint64_t hash = macHash(text, &len);
    return index_[probe(text, len, hash)] - 1;
}

LanIdentityBook::memory_t* LanIdentityBook::find(const char* mac) {
    const int32_t slot = slotOf(mac);
    return slot < 0 ? nullptr : &slots_[static_cast<std::size_t>(slot)];
}

const LanIdentityBook::memory_t* LanIdentityBook::find(const char* mac) const {
    const int32_t slot = slotOf(mac);
    return slot < 0 ? nullptr : &slots_[static_cast<std::size_t>(slot)];
}

bool LanIdentityBook::held(const memory_t& m) const {
    if (m.passcode[0] != '\0') return true;
    return heldCheck_ && heldCheck_(m.mac, m.hasConfirmed ? m.confirmed.did : nullptr);
}

void LanIdentityBook::unlink(int32_t slot) {
    memory_t& m = slots_[static_cast<std::size_t>(slot)];
    if (m.older >= 0) slots_[static_cast<std::size_t>(m.older)].newer = m.newer;
    if (m.newer >= 0) slots_[static_cast<std::size_t>(m.newer)].older = m.older;
    if (oldest_ == slot) oldest_ = m.newer;
    if (newest_ == slot) newest_ = m.older;
    m.older = m.newer = -1;
}

void LanIdentityBook::linkNewest(int32_t slot) {
    memory_t& m = slots_[static_cast<std::size_t>(slot)];
    m.older = newest_;
    m.newer = -1;
    if (newest_ >= 0) slots_[static_cast<std::size_t>(newest_)].newer = slot;
    newest_ = slot;
    if (oldest_ < 0) oldest_ = slot;
}

// Out of the order and the index (the entries after it in its run shift back, so a probe
// never meets a hole before its own entry); the slot is reused by the next new MAC.
void LanIdentityBook::forget(int32_t slot) {
    memory_t& m = slots_[static_cast<std::size_t>(slot)];
    std::size_t len = 0;
    const std::uint64_t hash = macHash(m.mac, &len);
    const std::size_t mask = index_.size() - 1;
    std::size_t hole = probe(m.mac, len, hash);
    index_[hole] = 0;
    for (std::size_t at = (hole + 1) & mask; index_[at] != 0; at = (at + 1) & mask) {
        const char* other = slots_[static_cast<std::size_t>(index_[at] - 1)].mac;
        std::size_t otherLen = 0;
        const std::size_t home = macHash(other, &otherLen) & mask;
        // The entry may fill the hole when its home is not within (hole, at].
        if (((at - home) & mask) >= ((at - hole) & mask)) {
            index_[hole] = index_[at];
            index_[at] = 0;
            hole = at;
        }
    }
    unlink(slot);
    m.newer = free_;
    free_ = slot;
    --size_;
}

// Twice the slots at least, so a probe stays short; every entry placed again.
void LanIdentityBook::growIndex() {
    if (2 * (size_ + 1) <= index_.size()) return;
    std::size_t want = 64;
    while (want < 2 * (size_ + 1)) want *= 2;
    index_.assign(want, 0);
    const std::size_t mask = want - 1;
    for (int32_t s = oldest_; s >= 0; s = slots_[static_cast<std::size_t>(s)].newer) {
        const char* mac = slots_[static_cast<std::size_t>(s)].mac;
        std::size_t len = 0;
        std::size_t at = macHash(mac, &len) & mask;
        while (index_[at] != 0) at = (at + 1) & mask;
        index_[at] = s + 1;
    }
}

// The memory of mac, made when there is none, moved to the recently heard end, with no
// allocation once the book has held as many MACs. A full book forgets the MAC heard longest
// ago that the daemon does not hold; a held one met on the way goes to the recent end, so a
// flood of made-up MACs walks past each held MAC once per round of the book, O(1) per
// datagram amortised. Held MACs beyond the capacity are kept: there are only as many as the
// user holds.
LanIdentityBook::memory_t& LanIdentityBook::touch(const char* mac) {
    const char* text = mac != nullptr ? mac : "";
    std::size_t len = 0;
    const std::uint64_t hash = macHash(text, &len);
    std::size_t at = index_.empty() ? 0 : probe(text, len, hash);
    const int32_t known = index_.empty() ? -1 : index_[at] - 1;
    if (known >= 0) {
        if (newest_ != known) {
            unlink(known);
            linkNewest(known);
        }
        return slots_[static_cast<std::size_t>(known)];
    }
    const std::size_t indexSize = index_.size(), before = size_;
    std::size_t skipped = 0;
    while (size_ >= capacity_ && oldest_ >= 0 && skipped < size_) {
        const int32_t oldest = oldest_;
        if (held(slots_[static_cast<std::size_t>(oldest)])) {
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
        slots_[static_cast<std::size_t>(slot)] = memory_t{};
    } else {
        slot = static_cast<int32_t>(slots_.size());
        slots_.emplace_back();
    }
    memory_t& m = slots_[static_cast<std::size_t>(slot)];
    std::memcpy(m.mac, text, len);
    m.mac[len] = '\0';
    index_[at] = slot + 1;
    ++size_;
    linkNewest(slot);
    return m;
}

// Every address naming the MAC counts, not the latest one: a slot is reused for the same
// address, else an empty or stale one, else the one heard longest ago.
void LanIdentityBook::noteAddress(memory_t& m, uint32_t addr) {
    if (addr == 0) return;
    address_t* slot = nullptr;
    for (address_t& a : m.addrs) {
        if (a.addr == addr) {
            slot = &a;
            break;
        }
    }
    if (slot == nullptr) {
        for (address_t& a : m.addrs) {
            if (a.addr == 0 || !fresh(a.heard)) {
                slot = &a;
                break;
            }
        }
    }
    if (slot == nullptr) {
        // All heard just now: a flood. The addresses of sessions stay, the rest take turns.
        for (address_t& a : m.addrs) {
            if (a.hadSession) continue;
            if (slot == nullptr || a.heard < slot->heard) slot = &a;
        }
        if (slot == nullptr) slot = &m.addrs[0];
    }
    if (slot->addr != addr) {
        *slot = address_t{addr, clock_, clock_, false, 0, 0, lanIdentity_t{}, false, 0};
    } else if (!fresh(slot->heard)) {
        slot->since = clock_;
    }
    slot->heard = clock_;
    if (addr == m.sessionAddr) m.sessionHeard = clock_;
}

lanDatagramVerdict_t LanIdentityBook::heard(const char* mac, uint32_t addr, const lanIdentity_t& id, bool full,
                                            uint32_t recordAddr) {
    memory_t& m = touch(mac);
    // The record's own address, heard before this datagram, keeps it there.
    bool recordHeard = false;
    for (const address_t& a : m.addrs) {
        if (a.addr != 0 && a.addr == recordAddr && fresh(a.heard)) recordHeard = true;
    }
    noteAddress(m, addr);
    if (full) {
        for (address_t& a : m.addrs) {
            if (a.addr != addr || addr == 0) continue;
            if (a.hasNamed && std::strncmp(a.named.productKey, id.productKey, sizeof(a.named.productKey)) != 0) {
                a.productSwitched = clock_;
            }
            a.named = id;
            a.hasNamed = true;
        }
    }
    lanDatagramVerdict_t v{};
    v.mayMove = recordAddr == 0 || recordAddr == addr || !recordHeard;
    if (!m.hasConfirmed) {
        v.takeIdentity = true;
        return v;
    }
    // A record or a notice without a type names the type the MAC has.
    lanIdentity_t named = id;
    if (!full) named.type = m.confirmed.type;
    if (TevLanSameIdentity(named, m.confirmed)) {
        m.confirmedHeard = clock_;
        v.takeIdentity = true;
        return v;
    }
    // A claim: it takes the confirmed identity's place only once that one fell silent.
    v.takeIdentity = !fresh(m.confirmedHeard);
    return v;
}

void LanIdentityBook::sessionHeard(const char* mac, uint32_t addr) {
    memory_t* m = find(mac);
    if (m == nullptr || addr == 0 || addr != m->sessionAddr) return;
    // A session's frames keep its MAC the most recently heard.
    m = &touch(mac);
    m->sessionHeard = clock_;
    for (address_t& a : m->addrs) {
        if (a.addr == addr) a.heard = clock_;
    }
}

uint32_t LanIdentityBook::loginTarget(const char* mac) const {
    const memory_t* m = find(mac);
    if (m == nullptr) return 0;
    if (m->sessionAddr != 0 && fresh(m->sessionHeard)) {
        for (const address_t& a : m->addrs) {
            if (a.hadSession && a.addr != m->sessionAddr && fresh(a.heard)) return 0;
        }
        return m->sessionAddr;
    }
    const address_t* only = nullptr;
    for (const address_t& a : m->addrs) {
        if (a.addr == 0 || !fresh(a.heard)) continue;
        if (only != nullptr) return 0;
        only = &a;
    }
    if (only == nullptr) return 0;
    if (m->sessionAddr == 0 && clock_ - only->since < kLanFirstLoginWait) return 0;
    return only->addr;
}

const lanIdentity_t* LanIdentityBook::namedFrom(const char* mac, uint32_t addr) const {
    const memory_t* m = find(mac);
    if (m == nullptr || addr == 0) return nullptr;
    for (const address_t& a : m->addrs) {
        if (a.addr == addr && a.hasNamed && fresh(a.heard)) return &a.named;
    }
    return nullptr;
}

bool LanIdentityBook::namedTwoProducts(const char* mac, uint32_t addr) const {
    const memory_t* m = find(mac);
    if (m == nullptr || addr == 0) return false;
    for (const address_t& a : m->addrs) {
        if (a.addr == addr && a.productSwitched != 0) return true;
    }
    return false;
}

bool LanIdentityBook::contested(const char* mac) const {
    const memory_t* m = find(mac);
    if (m == nullptr) return false;
    int heard = 0;
    for (const address_t& a : m->addrs) {
        if (a.addr != 0 && fresh(a.heard)) ++heard;
    }
    return heard > 1;
}

void LanIdentityBook::sessionFormed(const char* mac, uint32_t addr, const lanIdentity_t& id) {
    memory_t& m = touch(mac);
    m.sessionAddr = addr;
    noteAddress(m, addr);
    for (address_t& a : m.addrs) {
        if (a.addr == addr) a.hadSession = true;
    }
    m.sessionHeard = clock_;
    // The login carries no identity: a session under the one confirmed already does not count
    // as hearing it, or a module reset would be logged in under its old one for ever.
    if (m.hasConfirmed && TevLanSameIdentity(m.confirmed, id)) return;
    m.hasConfirmed = true;
    m.confirmed = id;
    m.confirmedHeard = clock_;
}

void LanIdentityBook::bound(const char* mac, const lanIdentity_t& id) {
    memory_t& m = touch(mac);
    if (m.hasConfirmed) return;
    m.hasConfirmed = true;
    m.confirmed = id;
    m.confirmedHeard = clock_;
}

bool LanIdentityBook::hadSession(const char* mac) const {
    const memory_t* m = find(mac);
    return m != nullptr && m->sessionAddr != 0;
}

void LanIdentityBook::learnPasscode(const char* mac, const char* did, const char* passcode) {
    if (passcode == nullptr || passcode[0] == '\0') return;
    memory_t& m = touch(mac);
    std::snprintf(m.passcode, sizeof(m.passcode), "%s", passcode);
    std::snprintf(m.passcodeDid, sizeof(m.passcodeDid), "%s", did ? did : "");
}

std::string LanIdentityBook::learnedPasscode(const char* mac, const char* did) const {
    const memory_t* m = find(mac);
    if (m == nullptr || m->passcode[0] == '\0') return std::string();
    if (std::strncmp(m->passcodeDid, did ? did : "", sizeof(m->passcodeDid)) != 0) return std::string();
    return m->passcode;
}

uint32_t LanIdentityBook::proofTarget(const char* mac) const {
    const memory_t* m = find(mac);
    if (m == nullptr) return 0;
    const address_t* pick = nullptr;
    for (const address_t& a : m->addrs) {
        if (a.addr == 0 || !fresh(a.heard)) continue;
        if (a.refused > 0 && clock_ - a.refused < kLanProofRetry) continue;
        if (a.addr == m->sessionAddr) return a.addr;
        if (pick == nullptr || a.asked < pick->asked) pick = &a;
    }
    return pick != nullptr ? pick->addr : 0;
}

void LanIdentityBook::proofAsked(const char* mac, uint32_t addr) {
    memory_t* m = find(mac);
    if (m == nullptr) return;
    for (address_t& a : m->addrs) {
        if (a.addr == addr && addr != 0) a.asked = clock_;
    }
}

void LanIdentityBook::proofRefused(const char* mac, uint32_t addr) {
    memory_t* m = find(mac);
    if (m == nullptr) return;
    for (address_t& a : m->addrs) {
        if (a.addr == addr && addr != 0) a.refused = clock_;
    }
}

bool LanIdentityBook::refusedRecently(const char* mac, uint32_t addr) const {
    const memory_t* m = find(mac);
    if (m == nullptr || addr == 0) return false;
    for (const address_t& a : m->addrs) {
        if (a.addr == addr && a.refused > 0 && clock_ - a.refused < kLanProofRetry) return true;
    }
    return false;
}

const lanIdentity_t* LanIdentityBook::confirmed(const char* mac) const {
    const memory_t* m = find(mac);
    return m != nullptr && m->hasConfirmed ? &m->confirmed : nullptr;
}

time_t LanIdentityBook::confirmedSilence(const char* mac) const {
    const memory_t* m = find(mac);
    return m != nullptr && m->hasConfirmed ? clock_ - m->confirmedHeard : -1;
}

void LanIdentityBook::clear() {
    slots_.clear();
    index_.assign(index_.size(), 0);
    oldest_ = newest_ = free_ = -1;
    size_ = 0;
    clock_ = 1;
    lastNow_ = 0;
    ticked_ = false;
}
