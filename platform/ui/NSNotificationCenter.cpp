/*
 * Delivers named notices to registered handlers, synchronously on the posting thread. Each
 * registration is an entry under its own token, and one mutex guards the table. Posting first
 * collects the matching tokens, then looks up and calls one handler at a time with the mutex
 * released, so handlers can add, remove or post themselves.
 */
#include "ui/NSNotificationCenter.h"

#include <vector>

namespace tev::ui {

NSNotificationCenter& NSNotificationCenter::defaultCenter() {
    static NSNotificationCenter c;
    return c;
}

int NSNotificationCenter::addObserver(const void* observer, const std::string& name, Handler handler) {
    std::lock_guard<std::recursive_mutex> lk(mu_);
    // Registering the same observer and name twice makes two entries, and both get the notice.
    int token = next_++;
    entries_[token] = Entry{observer, name, std::move(handler)};
    return token;
}

void NSNotificationCenter::removeObserver(const void* observer) {
    std::lock_guard<std::recursive_mutex> lk(mu_);
    std::erase_if(entries_, [&](const auto& kv) { return kv.second.observer == observer; });
}

void NSNotificationCenter::removeObserver(const void* observer, const std::string& name) {
    std::lock_guard<std::recursive_mutex> lk(mu_);
    std::erase_if(entries_, [&](const auto& kv) { return kv.second.observer == observer && kv.second.name == name; });
}

void NSNotificationCenter::removeObserverWithToken(int token) {
    std::lock_guard<std::recursive_mutex> lk(mu_);
    entries_.erase(token);
}

void NSNotificationCenter::postNotification(const std::string& name, const void* object,
                                            nlohmann::ordered_json userInfo) {
    NSNotification n{name, object, std::move(userInfo)};
    // Observers added during delivery aren't in this list and first hear the next notice.
    std::vector<int> tokens;
    {
        std::lock_guard<std::recursive_mutex> lk(mu_);
        for (auto& [token, e] : entries_)
            if (e.name == name) tokens.push_back(token);
    }
    // An observer may remove itself or others while the notice is delivered: look each up again.
    for (int token : tokens) {
        Handler h;
        {
            std::lock_guard<std::recursive_mutex> lk(mu_);
            auto it = entries_.find(token);
            if (it == entries_.end()) continue;
            // The copy keeps the callable alive even if the handler removes its own entry while
            // running.
            h = it->second.handler;
        }
        if (h) h(n);
    }
}

int NSNotificationCenter::observerCount(const std::string& name) const {
    std::lock_guard<std::recursive_mutex> lk(mu_);
    int n = 0;
    // Counts registrations, not distinct observers: one observer registered twice for the name
    // adds 2.
    for (auto& [token, e] : entries_) n += e.name == name;
    return n;
}

}  // namespace tev::ui
