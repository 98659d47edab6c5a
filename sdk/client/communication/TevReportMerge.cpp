/*
 * Keeps the queue of channel frames short by letting a device's newer status push take the place
 * of one still waiting, without losing what the older one reported. put() scans the raw text just
 * far enough to key it and folds the replaced frame's raised alerts, faults or passed statuses
 * into the new entry; take() later parses the survivor and writes that history into its message.
 * Both share the entry list, its key index, the answer counts and the wake flag under one mutex.
 * The consumer has to call take() until it returns nothing, since that call is what lets put() ask
 * for another wake.
 */
#include "communication/TevReportMerge.h"

#include <charconv>

namespace {

// The position is the status number and also its bit in `passed`: "controlled" is 2 and sets 1 <<
// 2 = 4.
constexpr const char* kStatusTexts[] = {"offline", "online", "controlled", "unavailable"};
constexpr int kControlled = 2;

// A missing, null or text value counts as not raised, so {"value": 0.5} is raised and {"value":
// "1"} is not.
bool raised(const tev::Value& entry) {
    if (!entry.is_object()) return false;
    auto v = entry.find("value");
    if (v == entry.end()) return false;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number()) return v->get<double>() != 0;
    return false;
}

// ---- a forward-only reader of one JSON object's members ----

struct Cursor {
    std::string_view s;
    std::size_t i = 0;
    bool atEnd() const { return i >= s.size(); }
    char peek() const { return atEnd() ? '\0' : s[i]; }
    void skipSpace() {
        while (!atEnd() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t')) ++i;
    }
    // Leading space is consumed even when the character does not match, so a caller can try ','
    // and then '}' at the same place.
    bool eat(char c) {
        skipSpace();
        if (peek() != c) return false;
        ++i;
        return true;
    }
};

// A string at the cursor, without its quotes; `escaped` tells whether it holds a backslash
// (then the raw text is not its value).
bool readString(Cursor& c, std::string_view* raw, bool* escaped) {
    c.skipSpace();
    if (c.peek() != '"') return false;
    const std::size_t start = ++c.i;
    *escaped = false;
    while (!c.atEnd()) {
        const char ch = c.s[c.i];
        if (ch == '\\') {
            *escaped = true;
            // Jumping over the escaped character keeps \" from ending the string. The jump may
            // pass the end of the text, which atEnd() allows for; the string then counts as
            // unterminated.
            c.i += 2;
            continue;
        }
        if (ch == '"') {
            *raw = c.s.substr(start, c.i - start);
            ++c.i;
            return true;
        }
        ++c.i;
    }
    return false;
}

// Skips one value of any kind; `value` gets its text. Nesting is counted, not recursed into.
bool skipValue(Cursor& c, std::string_view* value) {
    c.skipSpace();
    const std::size_t start = c.i;
    const char first = c.peek();
    if (first == '"') {
        std::string_view raw;
        bool escaped;
        if (!readString(c, &raw, &escaped)) return false;
    } else if (first == '{' || first == '[') {
        // Brackets inside strings are not counted, so {"a":"}"} ends at its second closing brace.
        // Both bracket kinds share one counter; their pairing is not checked here.
        std::size_t depth = 0;
        bool inString = false;
        for (; !c.atEnd(); ++c.i) {
            const char ch = c.s[c.i];
            if (inString) {
                if (ch == '\\') ++c.i;
                else if (ch == '"') inString = false;
                continue;
            }
            if (ch == '"') inString = true;
            else if (ch == '{' || ch == '[') ++depth;
            else if ((ch == '}' || ch == ']') && --depth == 0) break;
        }
        if (c.atEnd()) return false;
        ++c.i;
    } else {
        while (!c.atEnd() && c.s[c.i] != ',' && c.s[c.i] != '}' && c.s[c.i] != ']' && c.s[c.i] != ' ' &&
               c.s[c.i] != '\n' && c.s[c.i] != '\r' && c.s[c.i] != '\t') {
            ++c.i;
        }
        // An empty value, as in {"a":}, fails here instead of passing as a value of no length.
        if (c.i == start) return false;
    }
    *value = c.s.substr(start, c.i - start);
    return true;
}

// Calls `member(name, valueCursor)` for each member of the object at the cursor; the callback
// reads or skips the value. False on text this reader does not follow.
template <class F>
bool forEachMember(Cursor& c, F&& member) {
    if (!c.eat('{')) return false;
    c.skipSpace();
    if (c.peek() == '}') {
        ++c.i;
        return true;
    }
    for (;;) {
        std::string_view name;
        bool escaped;
        // An escaped name could not be compared with the plain names the callbacks look for, so
        // the whole object is refused.
        if (!readString(c, &name, &escaped) || escaped || !c.eat(':')) return false;
        if (!member(name, c)) return false;
        if (c.eat(',')) continue;
        return c.eat('}');
    }
}

// A plain text member (no escapes, which a device's name never needs): copied. Any other
// value leaves the text empty, as the lane's reading by type does.
bool readText(Cursor& c, std::string* out) {
    c.skipSpace();
    if (c.peek() != '"') {
        std::string_view v;
        return skipValue(c, &v);
    }
    std::string_view raw;
    bool escaped;
    // Failing the whole read keeps raw escaped text from becoming part of a device key; put() then
    // queues the frame without merging it.
    if (!readString(c, &raw, &escaped) || escaped) return false;
    out->assign(raw);
    return true;
}

bool numberIsZero(std::string_view v) {
    double d = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
    if (ec != std::errc() || end != v.data() + v.size()) return true;  // not a number: read as 0
    return d == 0;
}

// A group's text may hold a raised entry; "{}" and groups of only false and 0 do not.
bool mayRaise(std::string_view group) {
    if (group.size() <= 2) return false;
    if (group.find("true") != std::string_view::npos) return true;
    static constexpr std::string_view kValue = "\"value\":";
    for (std::size_t at = group.find(kValue); at != std::string_view::npos; at = group.find(kValue, at + 1)) {
        std::size_t v = at + kValue.size();
        while (v < group.size() && group[v] == ' ') ++v;
        // A cheap test on the first character: anything but false or a leading 0 is worth a parse,
        // and raised() gives the real verdict later. The next test catches fractions such as 0.5.
        if (v < group.size() && group[v] != 'f' && group[v] != '0') return true;
        if (v + 1 < group.size() && group[v] == '0' && group[v + 1] == '.') return true;
    }
    return false;
}

// Adds the raised entries of a group's text to `into[name]`, over what it held.
void foldRaised(tev::Value& into, const char* name, std::string_view group) {
    if (!mayRaise(group)) return;
    tev::Value entries = tev::Value::parse(group.begin(), group.end(), nullptr, false);
    if (entries.is_discarded() || !entries.is_object()) return;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (!raised(it.value())) continue;
        // The object is created on the first raised entry, so take() can tell from its type
        // whether anything was inherited.
        if (!into.is_object()) into = tev::Value::object();
        if (!into.contains(name)) into[name] = tev::Value::object();
        into[name][it.key()] = std::move(it.value());
    }
}

}  // namespace

// A raised older entry wins over a newer one that is missing or not raised: older
// {"a":{"value":1}} with newer {"a":{"value":0}} leaves a at 1 and returns true. An entry raised
// in both keeps the newer content.
bool tevMergeStatusReport(const tev::Value& olderStatus, tev::Value& newerStatus) {
    if (!olderStatus.is_object() || !newerStatus.is_object()) return false;
    bool changed = false;
    for (const char* group : {"alerts", "faults"}) {
        auto older = olderStatus.find(group);
        if (older == olderStatus.end() || !older->is_object()) continue;
        for (auto it = older->begin(); it != older->end(); ++it) {
            if (!raised(it.value())) continue;
            // Looked up again for each entry, because adding a group to the newer status may
            // invalidate an earlier iterator.
            auto newer = newerStatus.find(group);
            if (newer == newerStatus.end() || !newer->is_object()) {
                newerStatus[group] = tev::Value::object();
                newer = newerStatus.find(group);
            }
            auto now = newer->find(it.key());
            if (now != newer->end() && raised(*now)) continue;
            (*newer)[it.key()] = it.value();
            changed = true;
        }
    }
    return changed;
}

bool tevIsTransparentStatus(const tev::Value& attrStatus) {
    return attrStatus.is_object() && attrStatus.contains("binary");
}

// Whatever is not one of the first three texts, the empty text included, gives 3.
int tevNetStatusOfText(std::string_view text) {
    for (int s = 0; s < 3; ++s)
        if (text == kStatusTexts[s]) return s;
    return 3;
}

// ---- status changes ----

void TevStatusChanges::replaced(int older, int newer) {
    passed |= 1u << older;
    // The bit set keeps no order, so a step away from controlled has to be noted when it happens.
    // Controlled, offline, controlled would otherwise end looking like control was kept.
    if (older == kControlled && newer != kControlled) lostControl = true;
}

void TevStatusChanges::writeTo(tev::Value& message) const {
    tev::Value texts = tev::Value::array();
    // The texts come out in order of status number, not of arrival.
    for (int s = 0; s < 4; ++s)
        if (passed & (1u << s)) texts.push_back(kStatusTexts[s]);
    message["replacedNetStatus"] = std::move(texts);
    message["lostControl"] = lostControl;
}

TevStatusChanges TevStatusChanges::readFrom(const tev::Value& message) {
    TevStatusChanges c;
    if (!message.is_object()) return c;
    auto texts = message.find("replacedNetStatus");
    if (texts != message.end() && texts->is_array()) {
        for (const auto& t : *texts)
            if (t.is_string()) c.passed |= 1u << tevNetStatusOfText(t.get<std::string>());
    }
    auto lost = message.find("lostControl");
    c.lostControl = lost != message.end() && lost->is_boolean() && lost->get<bool>();
    return c;
}

// With current 2, an offline passed on the way and newest 2, the answer is still true: control was
// lost in between even though both ends agree.
bool TevStatusChanges::losesControl(int current, int newest) const {
    if (lostControl) return true;
    if (current != kControlled) return false;
    // The first status other than controlled, replaced or the newest, took control away.
    return (passed & ~(1u << kControlled)) != 0 || newest != kControlled;
}

// A detour counts as a change: current 1, passed offline, newest 1 gives true.
bool TevStatusChanges::changes(int current, int newest) const {
    return newest != current || (passed & ~(1u << current)) != 0;
}

// ---- the receive thread's reading ----

bool tevReadPushHead(std::string_view text, TevPushHead* head) {
    // The alert and fault groups are handed back as views into `text`, so they hold only while the
    // caller keeps that buffer alive and in place.
    Cursor c{text};
    std::string_view skipped;
    const bool ok = forEachMember(c, [&](std::string_view name, Cursor& v) {
        if (name == "cmd") {
            if (!skipValue(v, &skipped)) return false;
            long cmd = 0;
            auto [end, ec] = std::from_chars(skipped.data(), skipped.data() + skipped.size(), cmd);
            // A quoted, fractional or overflowing command becomes 0, which matches none of the
            // commands put() merges.
            head->cmd = ec == std::errc() && end == skipped.data() + skipped.size() ? cmd : 0;
            return true;
        }
        if (name == "sn") {
            if (!skipValue(v, &skipped)) return false;
            head->snZero = numberIsZero(skipped);
            return true;
        }
        if (name == "mac") return readText(v, &head->mac);
        if (name == "did") return readText(v, &head->did);
        if (name == "subdid") return readText(v, &head->subdid);
        if (name == "netStatus") return readText(v, &head->netStatus);
        if (name == "attrStatus") {
            v.skipSpace();
            if (v.peek() != '{') return skipValue(v, &skipped);
            return forEachMember(v, [&](std::string_view inner, Cursor& iv) {
                if (!skipValue(iv, &skipped)) return false;
                if (inner == "binary") head->transparent = true;
                else if (inner == "alerts") head->alerts = skipped;
                else if (inner == "faults") head->faults = skipped;
                return true;
            });
        }
        return skipValue(v, &skipped);
    });
    return ok;
}

// ---- the inbox ----

bool TevChannelInbox::put(std::string frame, const StatusRequests& statusRequests) {
    Entry e;
    TevPushHead head;
    std::string device;
    std::size_t requests = 0;
    std::size_t alertsAt = 0, faultsAt = 0;
    // Only unnumbered 2006 and 2003 pushes can be merged. Everything else, unreadable frames
    // included, keeps an empty key and its own place in the queue.
    const bool state = tevReadPushHead(frame, &head) && head.snZero && (head.cmd == 2006 || head.cmd == 2003);
    if (state) {
        // The separators keep neighbouring ids apart: "ab" with "c" must not give the same key as
        // "a" with "bc".
        device = head.mac + '\n' + head.did + '\n' + head.subdid;
        if (head.cmd == 2006) {
            // Called before the mutex is taken, so the callback never runs under the inbox's lock.
            requests = statusRequests(tev::Value{{"mac", head.mac}, {"did", head.did}, {"subdid", head.subdid}});
            e.isReport = !head.transparent;
            // A transparent report gets no key, so it neither replaces a waiting frame nor is
            // replaced.
            if (e.isReport) e.key = "2006\n" + device;
            // Kept as offsets because moving the frame below may relocate its characters and leave
            // the views dangling.
            alertsAt = head.alerts.empty() ? 0 : static_cast<std::size_t>(head.alerts.data() - frame.data());
            faultsAt = head.faults.empty() ? 0 : static_cast<std::size_t>(head.faults.data() - frame.data());
        } else {
            e.key = "2003\n" + device;
            e.netStatus = tevNetStatusOfText(head.netStatus);
        }
    }
    const std::size_t alertsLen = head.alerts.size(), faultsLen = head.faults.size();
    e.data = std::move(frame);
    std::lock_guard<std::mutex> lk(mu_);
    if (state && head.cmd == 2006) {
        auto answered = answers_.find(device);
        const std::size_t waitingAnswers = answered == answers_.end() ? 0 : answered->second;
        // With two requests open and one answer waiting, 2 > 1 makes this report the second
        // answer; a third report finds 2 > 2 false and is merged as usual. Clearing the key keeps
        // an answer from being replaced by a later push.
        if (requests > waitingAnswers) {
            // The client asked for this device's status: this report is its answer.
            ++answers_[device];
            e.answerKey = device;
            e.key.clear();
        }
    }
    if (!e.key.empty()) {
        auto older = byKey_.find(e.key);
        if (older != byKey_.end()) {
            Entry& was = *older->second;
            if (e.isReport) {
                // Only the replaced report's small alert and fault groups are read, and only
                // when they may hold a raised point.
                e.inherited = std::move(was.inherited);
                const std::string_view wasText = was.data;
                if (was.alertsLen) foldRaised(e.inherited, "alerts", wasText.substr(was.alertsAt, was.alertsLen));
                if (was.faultsLen) foldRaised(e.inherited, "faults", wasText.substr(was.faultsAt, was.faultsLen));
            } else {
                // Earlier passed statuses are taken over before the replaced one is added, so a
                // run of several replacements loses none.
                e.statuses = was.statuses;
                e.statuses.replaced(was.netStatus, e.netStatus);
            }
            // The new entry goes to the back rather than into the old slot, so it is not delivered
            // ahead of frames that arrived before it.
            entries_.erase(older->second);
            byKey_.erase(older);
        }
    }
    e.alertsAt = alertsAt;
    e.alertsLen = alertsLen;
    e.faultsAt = faultsAt;
    e.faultsLen = faultsLen;
    entries_.push_back(std::move(e));
    // The index holds an iterator, so the list must keep it valid while other entries are added
    // and removed.
    if (!entries_.back().key.empty()) byKey_[entries_.back().key] = std::prev(entries_.end());
    // True only when no drain is pending, so a burst of frames asks for one wake.
    const bool wake = !scheduled_;
    scheduled_ = true;
    return wake;
}

std::optional<TevChannelInbox::Taken> TevChannelInbox::take() {
    Entry e;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (entries_.empty()) {
            // Cleared under the same lock as the empty check; a frame put right afterwards
            // therefore gets its wake.
            scheduled_ = false;
            return std::nullopt;
        }
        e = std::move(entries_.front());
        entries_.pop_front();
        // Once taken, an entry must leave the index, or the next push for that device would try to
        // replace a frame already gone.
        if (!e.key.empty()) byKey_.erase(e.key);
        if (!e.answerKey.empty()) {
            auto a = answers_.find(e.answerKey);
            // A taken answer no longer counts as waiting, and a count of zero is removed so the
            // map holds only devices with queued answers.
            if (a != answers_.end() && --a->second == 0) answers_.erase(a);
        }
    }
    Taken t;
    // Parsed outside the lock so a large frame does not hold up put(). Bad JSON gives a
    // non-object, which is returned with its text and without the carried history.
    t.message = tev::Value::parse(e.data, nullptr, false);
    t.text = std::move(e.data);
    if (!t.message.is_object()) return t;
    if (e.inherited.is_object()) {
        auto status = t.message.find("attrStatus");
        // `changed` tells the caller that the message no longer matches `text`, which stays as
        // received. Without an attrStatus in the newest frame the inherited points have nowhere to
        // go and are dropped.
        if (status != t.message.end() && tevMergeStatusReport(e.inherited, *status)) t.changed = true;
    }
    if (!e.statuses.empty()) {
        e.statuses.writeTo(t.message);
        t.changed = true;
    }
    return t;
}

std::size_t TevChannelInbox::size() {
    std::lock_guard<std::mutex> lk(mu_);
    return entries_.size();
}
