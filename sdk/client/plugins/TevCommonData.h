#pragma once
// Values several client classes share and that outlive any single request. Data only:
// it sends nothing and calls nobody. Each property is read and written whole (texts under
// a small lock, numbers as atomics); no operation reads two properties as one snapshot.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>

// Phone network status as the channel and the daemon's options see it.
enum TevNetworkReachabilityStatus : long {
    TevNetworkReachabilityStatusUnknown = -1,
    TevNetworkReachabilityStatusNotReachable = 0,
    TevNetworkReachabilityStatusReachableViaWWAN = 1,
    TevNetworkReachabilityStatusReachableViaWiFi = 2,
};

class TevCommonData {
public:
    // Created on first use, never destroyed.
    static TevCommonData* sharedInstance();

    bool isAppBackground() const { return isAppBackground_.load(); }
    void setIsAppBackground(bool v) { isAppBackground_.store(v); }
    std::optional<std::string> uid() const { return get(uid_); }
    void setUid(std::optional<std::string> v) { set(uid_, std::move(v)); }
    std::optional<std::string> token() const { return get(token_); }
    void setToken(std::optional<std::string> v) { set(token_, std::move(v)); }
    long logLevel() const { return logLevel_.load(); }
    void setLogLevel(long v) { logLevel_.store(v); }
    std::optional<std::string> openAPIDomain() const { return get(openAPIDomain_); }
    void setOpenAPIDomain(std::optional<std::string> v) { set(openAPIDomain_, std::move(v)); }
    long openAPIPort() const { return openAPIPort_.load(); }
    void setOpenAPIPort(long v) { openAPIPort_.store(v); }
    std::optional<std::string> productFilePath() const { return get(productFilePath_); }
    void setProductFilePath(std::optional<std::string> v) { set(productFilePath_, std::move(v)); }
    long netStatus() const { return netStatus_.load(); }
    void setNetStatus(long v) { netStatus_.store(v); }
    std::optional<std::string> appId() const { return get(appId_); }
    void setAppId(std::optional<std::string> v) { set(appId_, std::move(v)); }
    long errorCode() const { return errorCode_.load(); }
    void setErrorCode(long v) { errorCode_.store(v); }

    // The cloud OpenAPI host used when nothing else was reported: the setting
    // TEV_OPENAPI_HOST, else the built-in default.
    static std::string defaultOpenAPIDomain();

    // Back to the start values (tests).
    void resetForTests();

private:
    TevCommonData();
    std::optional<std::string> get(const std::optional<std::string>& field) const {
        std::lock_guard<std::mutex> lk(mu_);
        return field;
    }
    void set(std::optional<std::string>& field, std::optional<std::string> v) {
        std::lock_guard<std::mutex> lk(mu_);
        field = std::move(v);
    }

    mutable std::mutex mu_;
    std::atomic<bool> isAppBackground_{false};
    std::optional<std::string> uid_;
    std::optional<std::string> token_;
    std::atomic<long> logLevel_{3};
    std::optional<std::string> openAPIDomain_;
    std::atomic<long> openAPIPort_{80};
    std::optional<std::string> productFilePath_;
    std::atomic<long> netStatus_{TevNetworkReachabilityStatusReachableViaWiFi};
    std::optional<std::string> appId_{std::string()};
    std::atomic<long> errorCode_{8300};
};
