#pragma once
// Who a purifier on the LAN is. The protocol cannot tell a module from a host naming its MAC,
// so what a datagram may change on a record, where and when a login (and its passcode) may
// go, and which identity and product a session uses rest on what the daemon heard of the MAC
// in this run. That memory is kept here per MAC, apart from the table: a record removed and
// made again starts from it. Pure: no sockets, no clock of its own; the caller passes the
// time, so every rule runs on virtual time in tests.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "coreData/lanMacMap.h"

// Seconds an address, or an identity, naming a MAC counts as still heard: modules answer
// discovery every 10 s, so three answers missed.
constexpr time_t kLanHeardSeconds = 30;
// A MAC no session of this run has an address for waits this long after its first address
// was heard before a login: a stranger answering the same discovery a little later is heard
// by then, and the login holds back instead of going to whoever answered first.
constexpr time_t kLanFirstLoginWait = 2;
// Addresses remembered per MAC; a flood of more only keeps the MAC contested. It also bounds
// how many addresses a held passcode's proof is asked of.
constexpr std::size_t kLanAddressesPerMac = 4;
// Listening seconds an address that did not give the held passcode (or gave no answer) waits
// before it is asked again: a stranger costs one connection per this time, however loud.
constexpr time_t kLanProofRetry = 10;

// What a datagram or a session says a module is.
struct lanIdentity_t {
    char did[22 + 1];
    char productKey[32 + 1];
    int32_t type;
};

bool TevLanSameIdentity(const lanIdentity_t& a, const lanIdentity_t& b);
lanIdentity_t TevLanMakeIdentity(const char* did, const char* productKey, int32_t type);

// What the memory says of a datagram for the record of its MAC.
struct lanDatagramVerdict_t {
    // The record may take the datagram's address as its own.
    bool mayMove;
    // The record may take the datagram's identity (did, product key, type): nothing is
    // confirmed, or the confirmed identity has not been heard for kLanHeardSeconds.
    bool takeIdentity;
};

class LanIdentityBook {
public:
    LanIdentityBook() { setHeldCheck(nullptr); }
    // Time passes only while the daemon listens (a client in the foreground): silence while
    // nothing asks the modules to answer is no silence. The owner calls it once a pass of its
    // loop, before the pass's work; no other member moves the clock.
    void tick(time_t now, bool listening);
    // The time of the last tick (0 before the first): the pass's time.
    time_t passTime() const { return ticked_ ? lastNow_ : 0; }
    // A datagram naming mac from addr (IPv4, network order) with this identity. `full`: the
    // datagram carries a type (discovery answers and online notices do). recordAddr: the
    // address the record holds now (0 when there is no record).
    lanDatagramVerdict_t heard(const char* mac, uint32_t addr, const lanIdentity_t& id, bool full, uint32_t recordAddr);
    // Frames of the session at addr: that address is heard.
    void sessionHeard(const char* mac, uint32_t addr);
    // Where a login may go now: the last session's address while it is heard (and no other
    // address that had a session in this run is: a host taken for the module while it was
    // not heard must not keep it once it is), else the one address naming the MAC within
    // kLanHeardSeconds (a MAC without a session address in this run only once that one
    // address has been alone for kLanFirstLoginWait). 0: nowhere.
    uint32_t loginTarget(const char* mac) const;
    // The identity the datagrams from addr last named for mac while addr is heard, null when
    // none: what a module that proved itself at addr says it is, not what others named since.
    const lanIdentity_t* namedFrom(const char* mac, uint32_t addr) const;
    // True while two or more addresses named the MAC within kLanHeardSeconds.
    bool contested(const char* mac) const;
    // A session formed at addr under this identity: its address and identity are the MAC's.
    void sessionFormed(const char* mac, uint32_t addr, const lanIdentity_t& id);
    // The cloud's binding names this MAC and did: the identity is confirmed unless one is.
    void bound(const char* mac, const lanIdentity_t& id);
    // A session of this run was formed with the MAC.
    bool hadSession(const char* mac) const;
    // A session under did whose peer gave this passcode when asked: the passcode is held for
    // the MAC and did from now on in this run, and the MAC's memory is never evicted.
    void learnPasscode(const char* mac, const char* did, const char* passcode);
    // The passcode a session of this run learned for mac under did, "" when none.
    std::string learnedPasscode(const char* mac, const char* did) const;
    // Where a login that must prove a held passcode goes next: one of the addresses that named
    // the MAC within kLanHeardSeconds (at most kLanAddressesPerMac), the last session's first,
    // then the one asked longest ago; an address that did not give the passcode is skipped for
    // kLanProofRetry. No wait and no contest: the proof decides. 0: nowhere.
    uint32_t proofTarget(const char* mac) const;
    // A proving login went to addr; it did not give the passcode (or did not answer).
    void proofAsked(const char* mac, uint32_t addr);
    void proofRefused(const char* mac, uint32_t addr);
    // addr did not give the held passcode within kLanProofRetry.
    bool refusedRecently(const char* mac, uint32_t addr) const;
    // Tells whether the daemon holds a MAC (bound, subscribed, in session): a held MAC's
    // memory is never evicted by other MACs'. The confirmed did is passed (null: none).
    void setHeldCheck(std::function<bool(const char* mac, const char* confirmedDid)> check);
    // The identity confirmed for the MAC, null when none.
    const lanIdentity_t* confirmed(const char* mac) const;
    // The listening seconds since the confirmed identity of mac was last heard (-1: none).
    time_t confirmedSilence(const char* mac) const;
    void setCapacity(std::size_t macs) { map_.setCapacity(macs); }
    std::size_t size() const { return map_.size(); }
    // Index places looked at by lookups since construction: the work a MAC's lookup costs.
    std::uint64_t probeSteps() const { return map_.probeSteps(); }
    void clear();

private:
    struct address_t {
        uint32_t addr;
        time_t heard;  // listening clock
        time_t since;  // first heard, in its current stretch of being heard
        bool hadSession;  // a session of this run was at this address
        time_t asked;     // a proving login last went here (listening clock, 0 never)
        time_t refused;   // it last did not give the held passcode (0 never)
        lanIdentity_t named;  // what its last datagram with a type named
        bool hasNamed;
    };
    struct memory_t {
        address_t addrs[kLanAddressesPerMac];
        uint32_t sessionAddr;
        time_t sessionHeard;
        bool hasConfirmed;
        lanIdentity_t confirmed;
        time_t confirmedHeard;
        char passcode[32 + 1];     // learned from a session of this run, "" none
        char passcodeDid[22 + 1];  // the did it was learned under
    };
    memory_t* find(const char* mac) { return map_.find(mac); }
    const memory_t* find(const char* mac) const { return map_.find(mac); }
    memory_t& touch(const char* mac) { return map_.touch(mac); }
    bool fresh(time_t t) const { return t > 0 && clock_ - t < kLanHeardSeconds; }
    void noteAddress(memory_t& m, uint32_t addr);

    // Listening seconds since the first tick, starting at 1 so 0 means never.
    time_t clock_ = 1;
    time_t lastNow_ = 0;
    bool ticked_ = false;
    LanMacMap<memory_t> map_;
};

// Whether a cloud device with a LAN record counts as local: only while that record is
// controlled (its session open). Else the cloud path serves it.
bool TevLanRecordIsLocal(int32_t fd, int32_t status);
