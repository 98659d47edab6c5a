#pragma once
// What a device sends is state or an event. State (a status report, a status change) may be
// merged per device while it waits, the newest winning; events (transparent data, answers to
// a request) never are. This file holds the client's merge: the rule for reports, the rule
// for status changes, and the inbox where the channel's messages wait for the lane.
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "TevValue.h"

// A device's status is state: of two reports of one device, the newer `newer` stands for
// both. Alert and fault points the older one raised and the newer one does not stay raised
// in it, so a fault that came and went meanwhile still reaches the screen.
// True when `newerStatus` took something of the older one.
bool tevMergeStatusReport(const tev::Value& olderStatus, tev::Value& newerStatus);

// Whether a report's "attrStatus" is transparent data ({"binary": …}): the bytes mean what
// the product's own protocol says, so one never stands for another.
bool tevIsTransparentStatus(const tev::Value& attrStatus);

// The net-status changes of one device that a newer one replaced while they waited: the
// statuses they passed through and whether control was lost among them. Enough to tell, when
// the newest is applied, every callback the replaced ones would have caused.
struct TevStatusChanges {
    unsigned passed = 0;       // bits of the replaced statuses (1 << status)
    bool lostControl = false;  // controlled, then not, among the replaced and the newest
    bool empty() const { return passed == 0 && !lostControl; }
    // Folds the change to `newer` behind one whose status was `older`.
    void replaced(int older, int newer);
    // The keys a merged 2003 and its device event carry ("replacedNetStatus", "lostControl").
    void writeTo(tev::Value& message) const;
    static TevStatusChanges readFrom(const tev::Value& message);
    // Whether going from `current` through these to `newest` loses control, and whether the
    // status changed at all on the way.
    bool losesControl(int current, int newest) const;
    bool changes(int current, int newest) const;
};

// The net status (0 offline, 1 online, 2 controlled, 3 anything else) of a "netStatus" text.
int tevNetStatusOfText(std::string_view text);

// What the receive thread reads of a frame without parsing it: enough to know whether it is
// a device's state that a newer one may replace, and of which device. Only the members'
// bounds are found; values are copied only for the few short texts that name the device.
struct TevPushHead {
    long cmd = 0;
    bool snZero = true;
    std::string mac, did, subdid;
    std::string netStatus;       // of a status change
    bool transparent = false;    // a report of {"binary": …}
    std::string_view alerts, faults;  // a report's alert and fault groups, as text
};
// False when the text is not an object this reader follows (it is then parsed on the lane).
bool tevReadPushHead(std::string_view text, TevPushHead* head);

// The channel's messages read and not yet handled, in arrival order. A device's status report
// or status change still waiting here is replaced by the device's next one, which takes the
// place at the end of the line: a device reporting faster than the lane handles has at most
// one of each waiting, and its messages are still handled in the order they came. What a
// replaced one carried goes on with the newer: the faults it raised, the statuses it passed.
// Transparent data, replies, other pushes and a report that answers a status request of the
// client are never replaced. A frame is parsed once, when the lane takes it.
class TevChannelInbox {
public:
    // How many status requests (1033) of the client for the device `key` ({"mac", "did",
    // "subdid"}) wait for an answer.
    using StatusRequests = std::function<std::size_t(const tev::Value& key)>;
    struct Taken {
        tev::Value message;    // parsed; discarded when the frame is not JSON
        std::string text;      // the frame as read
        bool changed = false;  // the message took something of the ones it replaced
    };

    // Returns true when the lane has to be woken (nothing was scheduled).
    bool put(std::string frame, const StatusRequests& statusRequests);
    // The oldest waiting message; nothing when none waits (the lane is then unscheduled).
    std::optional<Taken> take();
    std::size_t size();

private:
    struct Entry {
        std::string data;
        std::string key;        // the device state it holds ("" when never replaced)
        std::string answerKey;  // a report counted as the answer to a status request
        tev::Value inherited;   // raised alerts and faults of replaced reports
        TevStatusChanges statuses;
        int netStatus = 3;
        bool isReport = false;
        // Where the report's alert and fault groups lie in `data` (read if it is replaced).
        std::size_t alertsAt = 0, alertsLen = 0, faultsAt = 0, faultsLen = 0;
    };
    std::mutex mu_;
    std::list<Entry> entries_;
    std::unordered_map<std::string, std::list<Entry>::iterator> byKey_;
    std::unordered_map<std::string, std::size_t> answers_;
    bool scheduled_ = false;
};
