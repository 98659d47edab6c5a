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

void LanIdentityBook::setHeldCheck(std::function<bool(const char* mac, const char* confirmedDid)> check) {
    // A memory holding a learned passcode is never evicted; else the daemon's holding decides.
    map_.setKeepCheck([check = std::move(check)](const char* mac, const memory_t& m) {
        if (m.passcode[0] != '\0') return true;
        return check && check(mac, m.hasConfirmed ? m.confirmed.did : nullptr);
    });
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
        *slot = address_t{addr, clock_, clock_, false, 0, 0, lanIdentity_t{}, false};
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
    map_.clear();
    clock_ = 1;
    lastNow_ = 0;
    ticked_ = false;
}
