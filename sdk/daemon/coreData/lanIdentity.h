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
// Addresses remembered for a MAC the daemon holds (bound, subscribed, in session): hosts that
// name the purifier and never answer, heard ahead of it at a run's start, all fit beside it
// and are asked together, so it is asked within one answer deadline of them.
constexpr std::size_t kLanAddressesPerHeldMac = 128;
// Listening seconds an address that did not give the held passcode (or gave no answer) waits
// before it is asked again: a stranger costs one connection per this time, however loud.
constexpr time_t kLanProofRetry = 10;

// Seconds an address that failed to connect or stayed silent waits before it is asked again
// while others name the MAC: a failure is no refusal, only a reason to ask the others first.
constexpr time_t kLanProofFailedRetry = 2;
// New addresses a MAC may take in kLanProofRetry seconds: a host forging a fresh source on
// every datagram cannot push the addresses heard longest out of the book.
constexpr int kLanNewAddressesPerWindow = 3;
// Ask-only jobs of one MAC running at once, each on its own deadline: silent hosts naming the
// MAC cost one deadline together, not one each in turn. Twice the slots: an address that gave
// its slot up while still being asked keeps its job until the deadline, and a newcomer in
// that slot is asked at once all the same.
constexpr int kLanParallelAsks = 2 * static_cast<int>(kLanAddressesPerHeldMac);
// Seconds an ask may go unanswered before its address counts as silent: a module answers the
// passcode question at once. A silent address holds no proof back and is the first to give
// its slot up, but its job runs on, and it is not asked again while it does.
constexpr time_t kLanAskSilentAfter = kLanProofFailedRetry;
// An ask not answered in this many seconds is taken as lost (its job abandoned).
constexpr time_t kLanAskInFlight = 20;

// What the kernel's neighbour table said of an address after the daemon's own connection.
enum lanLinkVerdict_t : int8_t { LanLinkUnknown = 0, LanLinkIsMac = 1, LanLinkOther = 2 };
// What an address did when asked for its passcode with one held.
enum lanProofAnswer_t { LanProofGave, LanProofOther, LanProofNoAnswer };

// Where the logins of a MAC with a held passcode go now.
struct lanProofPlan_t {
    uint32_t login;  // a login goes here (0: nowhere)
    uint32_t ask;    // this address is asked the passcode question first, nothing more (0: none)
    // More than one address may be the purifier and the link-layer address does not single one
    // out: no address keeps or gets a session.
    bool contest;
    uint32_t winner;  // the link-layer address settled a contest for this address
};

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
    // address has been alone for kLanFirstLoginWait). Of several heard, the one alone whose
    // link-layer address was the MAC at the daemon's last connection. 0: nowhere.
    uint32_t loginTarget(const char* mac) const;
    // The identity the datagrams from addr last named for mac while addr is heard, null when
    // none: what a module that proved itself at addr says it is, not what others named since.
    const lanIdentity_t* namedFrom(const char* mac, uint32_t addr) const;
    // True once addr named two product keys for mac in this run, or two were named for mac
    // from any addresses: what the address names tells nothing of the module's product from
    // then on (a host forging it may name another alone while the module is away).
    bool namedTwoProducts(const char* mac, uint32_t addr) const;
    // True while two or more addresses named the MAC within kLanHeardSeconds.
    bool contested(const char* mac) const;
    // A session formed at addr under this identity: its address and identity are the MAC's.
    void sessionFormed(const char* mac, uint32_t addr, const lanIdentity_t& id);
    // The cloud's binding names this MAC and did: the identity is confirmed unless one is.
    void bound(const char* mac, const lanIdentity_t& id);
    // A session of this run was formed with the MAC.
    bool hadSession(const char* mac) const;
    // A session at addr under did whose peer gave this passcode when asked: the passcode is held
    // for the MAC and did, and the MAC's memory is never evicted while it is. linkProven: the
    // kernel names the MAC as the hardware address behind addr; such a passcode is held for the
    // run. Any other stays held only while addr is heard: a stranger's passcode must not hold
    // the purifier out once the stranger is silent.
    void learnPasscode(const char* mac, const char* did, const char* passcode, uint32_t addr = 0,
                       bool linkProven = false);
    // The passcode a session of this run learned for mac under did, "" when none (or when it
    // came from an address unheard for kLanHeardSeconds, without a link-layer proof).
    std::string learnedPasscode(const char* mac, const char* did) const;
    // Forgets a learned passcode learnedPasscode no longer gives, and what the addresses
    // answered to it: the address rule decides again.
    void expireLearned(const char* mac);
    // With a held passcode: the address rule and the proof together. A login goes to an address
    // that gives the passcode and that the address rule names (the last session's while heard,
    // another once that one has been unheard kLanHeardSeconds or as the only one); addresses the
    // rule cannot tell apart are asked first, side by side (one being asked is not named again,
    // so asking again gives the next). Two that give it, or (learned: the passcode came from a
    // session of this run, not the cloud) one that gives another one while the other is heard,
    // are a contest: the one whose link-layer address is the MAC wins, else nobody (and the
    // addresses that have not answered are asked meanwhile).
    lanProofPlan_t proofPlan(const char* mac, bool learned) const;
    // A session at addr may go on: no contest it does not win.
    bool sessionMayStay(const char* mac, uint32_t addr, bool learned) const;
    // What addr did when asked for the held passcode, and what the neighbour table said of it.
    void proofAnswered(const char* mac, uint32_t addr, lanProofAnswer_t answer, lanLinkVerdict_t link);
    // What the neighbour table said of addr after a connection without a held passcode.
    void linkSeen(const char* mac, uint32_t addr, lanLinkVerdict_t link);
    // A proving login went to addr; it did not give the passcode (or did not answer).
    // askOnly: the job only asks, and others may run beside it; addr is not asked again
    // until it answers, and past kLanAskSilentAfter counts as silent.
    void proofAsked(const char* mac, uint32_t addr, bool askOnly = false);
    void proofRefused(const char* mac, uint32_t addr);
    // addr did not give the held passcode within kLanProofRetry.
    bool refusedRecently(const char* mac, uint32_t addr) const;
    // Tells whether the daemon holds a MAC (bound, subscribed, in session): a held MAC's
    // memory is never evicted by other MACs'. The confirmed did is passed (null: none).
    void setHeldCheck(std::function<bool(const char* mac, const char* confirmedDid)> check);
    // Tells whether an address is on a network the daemon's discovery reaches: no other
    // address is remembered, so none is ever connected to. Unset: every address is.
    void setReachCheck(std::function<bool(uint32_t addr)> check) { reach_ = std::move(check); }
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
        time_t productSwitched;  // it last named another product key than the one before (0 never)
        time_t gave;     // it last gave the held passcode (0 never)
        time_t failed;   // a connection to it last failed or stayed silent (0 never)
        lanLinkVerdict_t link;  // after the daemon's last connection to it
        bool inFlight;          // an ask-only job asks it now (since `asked`)
        uint32_t arrival;       // the MAC's count of addresses taken when this one was: the
                                // order of those first heard in one second
    };
    struct memory_t {
        address_t addrs[kLanAddressesPerMac];
        // A held MAC's addresses past the first slots, up to kLanAddressesPerHeldMac in all:
        // made only for a MAC the user holds, so a flood of made-up MACs allocates nothing.
        std::vector<address_t> more;
        uint32_t sessionAddr;
        time_t sessionHeard;
        bool hasConfirmed;
        lanIdentity_t confirmed;
        time_t confirmedHeard;
        char passcode[32 + 1];     // learned from a session of this run, "" none
        char passcodeDid[22 + 1];  // the did it was learned under
        uint32_t passcodeAddr;     // the session's address that gave it
        bool passcodeProven;       // its link-layer address was the MAC
        uint32_t arrivals;         // addresses taken into the slots
        time_t newSince;           // the window new addresses are counted in
        int newCount;
        char firstProduct[32 + 1];  // the product key first named for the MAC in this run
        bool productsDiffer;        // another was named since, from any address
    };
    // Every slot of a memory, the first ones and a held MAC's more.
    template <typename Memory, typename Address>
    class Slots {
    public:
        class iterator {
        public:
            iterator(Memory* m, std::size_t i) : m_(m), i_(i) {}
            Address& operator*() const {
                return i_ < kLanAddressesPerMac ? m_->addrs[i_] : m_->more[i_ - kLanAddressesPerMac];
            }
            iterator& operator++() {
                ++i_;
                return *this;
            }
            bool operator!=(const iterator& o) const { return i_ != o.i_; }

        private:
            Memory* m_;
            std::size_t i_;
        };
        explicit Slots(Memory& m) : m_(&m) {}
        iterator begin() const { return iterator(m_, 0); }
        iterator end() const { return iterator(m_, kLanAddressesPerMac + m_->more.size()); }

    private:
        Memory* m_;
    };
    static Slots<memory_t, address_t> slotsOf(memory_t& m) { return Slots<memory_t, address_t>(m); }
    static Slots<const memory_t, const address_t> slotsOf(const memory_t& m) {
        return Slots<const memory_t, const address_t>(m);
    }
    memory_t* find(const char* mac) { return map_.find(mac); }
    const memory_t* find(const char* mac) const { return map_.find(mac); }
    memory_t& touch(const char* mac) { return map_.touch(mac); }
    bool fresh(time_t t) const { return t > 0 && clock_ - t < kLanHeardSeconds; }
    void noteAddress(const char* mac, memory_t& m, uint32_t addr);
    bool learnedValid(const memory_t& m) const;
    bool addressHeard(const memory_t& m, uint32_t addr) const;
    // Gave the held passcode in its current stretch of being heard, after any refusal.
    static bool proved(const address_t& a) { return a.gave > 0 && a.gave >= a.since && a.gave >= a.refused; }
    // Gave another one in its current stretch, after it last gave the held one.
    static bool gaveOther(const address_t& a) { return a.refused > 0 && a.refused >= a.since && a.refused > a.gave; }
    // Asked in its current stretch of being heard (any answer, or none).
    bool answered(const address_t& a) const;
    bool beingAsked(const address_t& a) const { return a.inFlight && clock_ - a.asked < kLanAskInFlight; }
    // Being asked, and not for long: its answer is waited for.
    bool askPending(const address_t& a) const { return beingAsked(a) && clock_ - a.asked < kLanAskSilentAfter; }
    // Shown, in its current stretch, not to give the held passcode: it gave another one, its
    // connection failed, or it stayed silent when asked.
    bool notGiving(const address_t& a) const;
    lanProofPlan_t contestOf(const memory_t& m, bool learned) const;

    // Listening seconds since the first tick, starting at 1 so 0 means never.
    time_t clock_ = 1;
    time_t lastNow_ = 0;
    bool ticked_ = false;
    LanMacMap<memory_t> map_;
    std::function<bool(const char* mac, const char* confirmedDid)> held_;
    std::function<bool(uint32_t addr)> reach_;
};

// Whether a cloud device with a LAN record counts as local: only while that record is
// controlled (its session open). Else the cloud path serves it.
bool TevLanRecordIsLocal(int32_t fd, int32_t status);
