#pragma once
// The small URL-connection wrapper of the Internet probe: one HTTPS GET per call, the
// completion called once on the main queue with the first body bytes received, or with
// nothing after a failure, a time-out, or an answer that carried no body.
//
// The time-out runs on the dispatch clock (virtual in tests); the transfer itself runs on a
// thread of its own, and whatever it brings after the entry has ended is dropped.
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class TevConnect {
public:
    using Completion = std::function<void(const std::optional<std::string>& data)>;

    static TevConnect& sharedInstance();
    static void connectWithURL(const std::string& url, double timeoutSeconds, Completion completion);

    // Pending connections (tests).
    std::size_t pendingCount();

    // What the transfer does; the default is a verified HTTPS (or plain HTTP) GET. Tests may
    // install another; nullptr restores the default. Returns the first body bytes, or
    // nothing with the failure text in *error.
    using Fetch = std::function<std::optional<std::string>(const std::string& url, double timeoutSeconds,
                                                           std::string* error)>;
    static void setFetchForTests(Fetch fetch);

private:
    TevConnect() = default;
    struct Entry {
        std::uint64_t id;
        Completion handler;
    };
    // Takes the entry of `id` out of the list and calls its completion; a second outcome
    // of the same connection finds no entry.
    void finish(std::uint64_t id, const std::optional<std::string>& data);
    bool isPending(std::uint64_t id);

    std::mutex mu_;
    std::list<Entry> values_;
    std::uint64_t nextId_ = 1;
};

// The default transfer: GET of an http:// or https:// URL; TLS verifies the chain (CA file
// setting TEV_PROBE_CA_FILE, else TEV_CA_FILE, else the system store) and the host name.
std::optional<std::string> tevConnectFetch(const std::string& url, double timeoutSeconds, std::string* error);
