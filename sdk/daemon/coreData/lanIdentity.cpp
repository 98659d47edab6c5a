#include "coreData/lanIdentity.h"

#include <algorithm>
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
    held_ = check;
    // A memory holding a learned passcode is never evicted; else the daemon's holding decides.
    map_.setKeepCheck([check = std::move(check)](const char* mac, const memory_t& m) {
        if (m.passcode[0] != '\0') return true;
        return check && check(mac, m.hasConfirmed ? m.confirmed.did : nullptr);
    });
}

// Every address naming the MAC counts, not the latest one: a slot is reused for the same
// address, else an empty or stale one. All heard just now is a flood: the address heard
// longest (and every session's) stays, the newest gives way, and a MAC takes only so many new
// addresses a window, so forged sources cannot push the purifier out before its turn.
void LanIdentityBook::noteAddress(const char* mac, memory_t& m, uint32_t addr) {
    if (addr == 0) return;
    address_t* slot = nullptr;
    for (address_t& a : slotsOf(m)) {
        if (a.addr == addr) {
            slot = &a;
            break;
        }
    }
    if (slot == nullptr) {
        if (reach_ && !reach_(addr)) return;
        // A free slot displaces nobody: the hosts answering an app start's discovery all fit.
        // Nor does a stale one that held no session and no learned passcode.
        for (address_t& a : slotsOf(m)) {
            if (a.addr == 0) {
                slot = &a;
                break;
            }
        }
        if (slot == nullptr) {
            for (address_t& a : slotsOf(m)) {
                if (!fresh(a.heard) && !a.hadSession && a.addr != m.passcodeAddr) {
                    slot = &a;
                    break;
                }
            }
        }
        // A MAC the user holds has room for more: the hosts answering ahead of the purifier
        // at a run's start fit beside it, so none has to make room for it.
        if (slot == nullptr && kLanAddressesPerMac + m.more.size() < kLanAddressesPerHeldMac &&
            (m.passcode[0] != '\0' || (held_ && held_(mac, m.hasConfirmed ? m.confirmed.did : nullptr)))) {
            if (m.more.empty()) m.more.reserve(kLanAddressesPerHeldMac - kLanAddressesPerMac);
            m.more.push_back(address_t{});
            slot = &m.more.back();
        }
        // Only a newcomer that would push an address out is counted. The last session's
        // address is the one a session proved: the count does not keep it out.
        if (slot == nullptr && addr != m.sessionAddr) {
            if (m.newSince == 0 || clock_ - m.newSince >= kLanProofRetry) {
                m.newSince = clock_;
                m.newCount = 0;
            }
            if (m.newCount >= kLanNewAddressesPerWindow) return;
            ++m.newCount;
        }
    }
    if (slot == nullptr) {
        // One shown not to give the held passcode (another answer, a failed connection, silence)
        // goes first, the newest first among equals. Kept: a session's address, the learned
        // passcode's, one that gave it, one whose answer is awaited.
        for (address_t& a : slotsOf(m)) {
            if (a.hadSession || a.addr == m.passcodeAddr || proved(a) || askPending(a)) continue;
            if (slot == nullptr) {
                slot = &a;
                continue;
            }
            const bool newer = a.since > slot->since || (a.since == slot->since && a.arrival > slot->arrival);
            if ((notGiving(a) && !notGiving(*slot)) || (notGiving(a) == notGiving(*slot) && newer)) slot = &a;
        }
        // Last, a stale slot that held a session: such an address is asked when heard again
        // while another holds the session, even after a long silence, so it goes only when
        // nothing else can.
        if (slot == nullptr) {
            for (address_t& a : slotsOf(m)) {
                if (fresh(a.heard)) continue;
                if (slot == nullptr || a.heard < slot->heard) slot = &a;
            }
        }
        if (slot == nullptr) return;
    }
    if (slot->addr != addr) {
        *slot = address_t{};
        slot->addr = addr;
        slot->arrival = ++m.arrivals;
        slot->heard = slot->since = clock_;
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
    for (const address_t& a : slotsOf(m)) {
        if (a.addr != 0 && a.addr == recordAddr && fresh(a.heard)) recordHeard = true;
    }
    noteAddress(mac, m, addr);
    if (full) {
        if (m.firstProduct[0] == '\0') {
            std::snprintf(m.firstProduct, sizeof(m.firstProduct), "%s", id.productKey);
        } else if (std::strncmp(m.firstProduct, id.productKey, sizeof(m.firstProduct)) != 0) {
            m.productsDiffer = true;
        }
        for (address_t& a : slotsOf(m)) {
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
    for (address_t& a : slotsOf(*m)) {
        if (a.addr == addr) a.heard = clock_;
    }
}

uint32_t LanIdentityBook::loginTarget(const char* mac) const {
    const memory_t* m = find(mac);
    if (m == nullptr) return 0;
    if (m->sessionAddr != 0 && fresh(m->sessionHeard)) {
        for (const address_t& a : slotsOf(*m)) {
            if (a.hadSession && a.addr != m->sessionAddr && fresh(a.heard)) return 0;
        }
        return m->sessionAddr;
    }
    const address_t* only = nullptr;
    const address_t* linked = nullptr;
    int heard = 0, linkedCount = 0;
    for (const address_t& a : slotsOf(*m)) {
        if (a.addr == 0 || !fresh(a.heard)) continue;
        ++heard;
        only = &a;
        if (a.link == LanLinkIsMac) {
            linked = &a;
            ++linkedCount;
        }
    }
    if (heard == 0) return 0;
    // Several name the MAC: the one the kernel knows by the MAC's hardware address settles it.
    if (heard > 1) return linkedCount == 1 ? linked->addr : 0;
    if (m->sessionAddr == 0 && clock_ - only->since < kLanFirstLoginWait) return 0;
    return only->addr;
}

const lanIdentity_t* LanIdentityBook::namedFrom(const char* mac, uint32_t addr) const {
    const memory_t* m = find(mac);
    if (m == nullptr || addr == 0) return nullptr;
    for (const address_t& a : slotsOf(*m)) {
        if (a.addr == addr && a.hasNamed && fresh(a.heard)) return &a.named;
    }
    return nullptr;
}

bool LanIdentityBook::namedTwoProducts(const char* mac, uint32_t addr) const {
    const memory_t* m = find(mac);
    if (m == nullptr || addr == 0) return false;
    // A host forging the address while the module was away names its product from there alone:
    // two products named for the MAC from any addresses make every one of them unsure.
    if (m->productsDiffer) return true;
    for (const address_t& a : slotsOf(*m)) {
        if (a.addr == addr && a.productSwitched != 0) return true;
    }
    return false;
}

bool LanIdentityBook::contested(const char* mac) const {
    const memory_t* m = find(mac);
    if (m == nullptr) return false;
    int heard = 0;
    for (const address_t& a : slotsOf(*m)) {
        if (a.addr != 0 && fresh(a.heard)) ++heard;
    }
    return heard > 1;
}

void LanIdentityBook::sessionFormed(const char* mac, uint32_t addr, const lanIdentity_t& id) {
    memory_t& m = touch(mac);
    m.sessionAddr = addr;
    noteAddress(mac, m, addr);
    for (address_t& a : slotsOf(m)) {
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

void LanIdentityBook::learnPasscode(const char* mac, const char* did, const char* passcode, uint32_t addr,
                                    bool linkProven) {
    if (passcode == nullptr || passcode[0] == '\0') return;
    memory_t& m = touch(mac);
    if (std::strncmp(m.passcode, passcode, sizeof(m.passcode)) != 0) {
        // What the addresses answered was measured against another passcode.
        for (address_t& a : slotsOf(m)) a.gave = a.refused = 0;
    }
    std::snprintf(m.passcode, sizeof(m.passcode), "%s", passcode);
    std::snprintf(m.passcodeDid, sizeof(m.passcodeDid), "%s", did ? did : "");
    m.passcodeAddr = addr;
    m.passcodeProven = linkProven || (m.passcodeProven && addr == 0);
    for (address_t& a : slotsOf(m)) {
        if (a.addr == addr && addr != 0) a.gave = clock_;
    }
}

bool LanIdentityBook::addressHeard(const memory_t& m, uint32_t addr) const {
    if (addr == 0) return false;
    for (const address_t& a : slotsOf(m)) {
        if (a.addr == addr && fresh(a.heard)) return true;
    }
    return false;
}

bool LanIdentityBook::learnedValid(const memory_t& m) const {
    if (m.passcode[0] == '\0') return false;
    return m.passcodeProven || m.passcodeAddr == 0 || addressHeard(m, m.passcodeAddr);
}

std::string LanIdentityBook::learnedPasscode(const char* mac, const char* did) const {
    const memory_t* m = find(mac);
    if (m == nullptr || !learnedValid(*m)) return std::string();
    if (std::strncmp(m->passcodeDid, did ? did : "", sizeof(m->passcodeDid)) != 0) return std::string();
    return m->passcode;
}

void LanIdentityBook::expireLearned(const char* mac) {
    memory_t* m = find(mac);
    if (m == nullptr || m->passcode[0] == '\0' || learnedValid(*m)) return;
    m->passcode[0] = '\0';
    m->passcodeDid[0] = '\0';
    m->passcodeAddr = 0;
    for (address_t& a : slotsOf(*m)) a.gave = a.refused = 0;
}

bool LanIdentityBook::answered(const address_t& a) const {
    const time_t last = std::max(a.gave, std::max(a.refused, a.failed));
    return last > 0 && last >= a.since && (last != a.failed || clock_ - a.failed < kLanProofFailedRetry);
}

bool LanIdentityBook::notGiving(const address_t& a) const {
    if (proved(a)) return false;
    if (gaveOther(a)) return true;
    if (a.failed > 0 && a.failed >= a.since && a.failed > a.gave) return true;
    return beingAsked(a) && !askPending(a);
}

// Two that gave the held passcode, or a learned one and an address giving another one, both
// heard: the neighbour table settles it, or nobody is served.
lanProofPlan_t LanIdentityBook::contestOf(const memory_t& m, bool learned) const {
    lanProofPlan_t plan{};
    int provers = 0, others = 0;
    for (const address_t& a : slotsOf(m)) {
        if (a.addr == 0 || !fresh(a.heard)) continue;
        if (proved(a)) ++provers;
        if (learned && gaveOther(a)) ++others;
    }
    if (provers + others < 2 || provers == 0) return plan;
    const address_t* winner = nullptr;
    int linked = 0;
    for (const address_t& a : slotsOf(m)) {
        if (a.addr == 0 || !fresh(a.heard) || a.link != LanLinkIsMac) continue;
        if (!proved(a) && !(learned && gaveOther(a))) continue;
        winner = &a;
        ++linked;
    }
    if (linked == 1) {
        plan.winner = winner->addr;
        // One that gave another passcode wins with it: the learned one is the stranger's.
        if (proved(*winner)) plan.login = winner->addr;
        return plan;
    }
    plan.contest = true;
    return plan;
}

lanProofPlan_t LanIdentityBook::proofPlan(const char* mac, bool learned) const {
    lanProofPlan_t plan{};
    const memory_t* m = find(mac);
    if (m == nullptr) return plan;
    const auto refusing = [&](const address_t& a) {
        return a.refused > 0 && a.refused > a.gave && clock_ - a.refused < kLanProofRetry;
    };
    plan = contestOf(*m, learned);
    if (plan.winner != 0) return plan;
    if (plan.contest) {
        // Nobody is served meanwhile, so the others are asked: one that failed while the contest
        // began may give the passcode too, and the contest must not end in a prover's favour
        // only because that one was never asked again.
        const address_t* unasked = nullptr;
        const address_t* retry = nullptr;
        for (const address_t& a : slotsOf(*m)) {
            if (a.addr == 0 || !fresh(a.heard) || refusing(a) || proved(a) || gaveOther(a) || beingAsked(a)) continue;
            const time_t last = std::max(a.gave, std::max(a.refused, a.failed));
            if (last == 0 || last < a.since) {
                if (unasked == nullptr || a.since < unasked->since) unasked = &a;
            } else if (!answered(a) && (retry == nullptr || a.asked < retry->asked)) {
                retry = &a;
            }
        }
        if (unasked != nullptr) plan.ask = unasked->addr;
        else if (retry != nullptr) plan.ask = retry->addr;
        return plan;
    }
    // The last session's address while it is heard: only an address that had a session of this
    // run too, heard again meanwhile, is asked first (the passcode may not tell them apart).
    const address_t* session = nullptr;
    for (const address_t& a : slotsOf(*m)) {
        if (a.addr != 0 && a.addr == m->sessionAddr && fresh(a.heard) && fresh(m->sessionHeard)) session = &a;
    }
    if (session != nullptr && !refusing(*session)) {
        for (const address_t& a : slotsOf(*m)) {
            if (&a == session || a.addr == 0 || !fresh(a.heard) || !a.hadSession) continue;
            if (!answered(a) && !refusing(a) && !beingAsked(a)) {
                plan.ask = a.addr;
                return plan;
            }
        }
        plan.login = session->addr;
        return plan;
    }
    // Else the addresses naming the MAC that have not refused it lately: one alone gets the
    // login; several are asked, the one heard longest first, and the one that proved itself gets
    // it once every one heard before its proof has answered (one first heard since does not hold
    // it back: a flood of new sources would). A failed one is asked again only when none proved.
    const address_t* only = nullptr;
    const address_t* prover = nullptr;
    int candidates = 0;
    time_t oldest = 0;
    for (const address_t& a : slotsOf(*m)) {
        if (a.addr == 0 || !fresh(a.heard) || refusing(a)) continue;
        ++candidates;
        only = &a;
        if (oldest == 0 || a.since < oldest) oldest = a.since;
        if (proved(a) && (prover == nullptr || a.since < prover->since)) prover = &a;
    }
    // The first wait of a MAC no session of this run had: a rival answering the same discovery
    // a little later is heard by then. Only the first: later newcomers hold nothing back.
    const bool waiting = m->sessionAddr == 0 && candidates > 0 && clock_ - oldest < kLanFirstLoginWait;
    if (candidates == 0 || waiting) return plan;
    if (candidates == 1) {
        plan.login = only->addr;
        return plan;
    }
    const address_t* unasked = nullptr;
    const address_t* retry = nullptr;
    // An answer still awaited from an address heard before the proof: the login waits for it,
    // but only kLanAskSilentAfter, after which that address counts as silent.
    bool awaited = false;
    for (const address_t& a : slotsOf(*m)) {
        if (a.addr == 0 || !fresh(a.heard) || refusing(a) || &a == prover) continue;
        if (beingAsked(a)) {
            if (askPending(a) && (prover == nullptr || a.since <= prover->gave)) awaited = true;
            continue;
        }
        const time_t last = std::max(a.gave, std::max(a.refused, a.failed));
        if (last < a.since || last == 0) {
            if (prover != nullptr && a.since > prover->gave) continue;
            if (unasked == nullptr || a.since < unasked->since) unasked = &a;
        } else if (!answered(a) && (retry == nullptr || a.asked < retry->asked)) {
            retry = &a;
        }
    }
    if (unasked != nullptr) {
        plan.ask = unasked->addr;
    } else if (prover != nullptr) {
        if (!awaited) plan.login = prover->addr;
    } else if (retry != nullptr) {
        plan.ask = retry->addr;
    }
    return plan;
}

bool LanIdentityBook::sessionMayStay(const char* mac, uint32_t addr, bool learned) const {
    const memory_t* m = find(mac);
    if (m == nullptr) return true;
    const lanProofPlan_t plan = contestOf(*m, learned);
    if (plan.contest) return false;
    return plan.winner == 0 || plan.winner == addr;
}

void LanIdentityBook::proofAnswered(const char* mac, uint32_t addr, lanProofAnswer_t answer, lanLinkVerdict_t link) {
    memory_t* m = find(mac);
    if (m == nullptr || addr == 0) return;
    for (address_t& a : slotsOf(*m)) {
        if (a.addr != addr) continue;
        if (link != LanLinkUnknown) a.link = link;
        a.inFlight = false;
        switch (answer) {
            case LanProofGave: a.gave = clock_; break;
            case LanProofOther: a.refused = clock_; break;
            case LanProofNoAnswer: a.failed = clock_; break;
        }
    }
}

void LanIdentityBook::linkSeen(const char* mac, uint32_t addr, lanLinkVerdict_t link) {
    memory_t* m = find(mac);
    if (m == nullptr || addr == 0 || link == LanLinkUnknown) return;
    for (address_t& a : slotsOf(*m)) {
        if (a.addr == addr) a.link = link;
    }
}

void LanIdentityBook::proofAsked(const char* mac, uint32_t addr, bool askOnly) {
    memory_t* m = find(mac);
    if (m == nullptr) return;
    for (address_t& a : slotsOf(*m)) {
        if (a.addr != addr || addr == 0) continue;
        a.asked = clock_;
        a.inFlight = askOnly;
    }
}

void LanIdentityBook::proofRefused(const char* mac, uint32_t addr) {
    proofAnswered(mac, addr, LanProofOther, LanLinkUnknown);
}

bool LanIdentityBook::refusedRecently(const char* mac, uint32_t addr) const {
    const memory_t* m = find(mac);
    if (m == nullptr || addr == 0) return false;
    for (const address_t& a : slotsOf(*m)) {
        if (a.addr == addr && a.refused > a.gave && clock_ - a.refused < kLanProofRetry) return true;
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
