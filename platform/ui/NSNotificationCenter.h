/*
 * Keeps handlers by name and describes one posting as an NSNotification made of a name, an object
 * pointer and a JSON payload. An entry can be dropped by its token, by observer, or by observer
 * and name together. The constants give posters and observers of app state changes the same
 * strings to match on.
 */
#pragma once
// The notification centre: observers by name, posted synchronously on the caller's thread.
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace tev::ui {

struct NSNotification {
    std::string name;
    // Not owned: the pointer does not keep the object alive, and it is null when the poster names
    // no object.
    const void* object = nullptr;
    nlohmann::ordered_json userInfo;
};

inline constexpr const char* UIApplicationDidBecomeActiveNotification = "UIApplicationDidBecomeActiveNotification";
inline constexpr const char* UIApplicationWillResignActiveNotification = "UIApplicationWillResignActiveNotification";
inline constexpr const char* UIApplicationDidEnterBackgroundNotification = "UIApplicationDidEnterBackgroundNotification";
inline constexpr const char* UIApplicationWillEnterForegroundNotification = "UIApplicationWillEnterForegroundNotification";
inline constexpr const char* UIApplicationWillTerminateNotification = "UIApplicationWillTerminateNotification";

class NSNotificationCenter {
public:
    using Handler = std::function<void(const NSNotification&)>;
    static NSNotificationCenter& defaultCenter();

    // `observer` is only a key for removeObserver; it is never dereferenced.
    int addObserver(const void* observer, const std::string& name, Handler handler);
    void removeObserver(const void* observer);
    void removeObserver(const void* observer, const std::string& name);
    void removeObserverWithToken(int token);
    void postNotification(const std::string& name, const void* object = nullptr,
                          nlohmann::ordered_json userInfo = nullptr);
    int observerCount(const std::string& name) const;

private:
    struct Entry {
        const void* observer;
        std::string name;
        Handler handler;
    };
    // Mutable so that the const observerCount can lock it; recursive so that a thread already
    // holding it can lock again.
    mutable std::recursive_mutex mu_;
    int next_ = 1;
    std::map<int, Entry> entries_;
};

}  // namespace tev::ui
