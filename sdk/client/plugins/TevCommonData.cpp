/*
 * Creates the shared settings object and defines its start values, with the OpenAPI host taken
 * from the environment.
 */
#include "plugins/TevCommonData.h"

#include <cstdlib>

TevCommonData::TevCommonData() { openAPIDomain_ = defaultOpenAPIDomain(); }

TevCommonData* TevCommonData::sharedInstance() {
    static TevCommonData* instance = new TevCommonData();
    return instance;
}

std::string TevCommonData::defaultOpenAPIDomain() {
    const char* v = std::getenv("TEV_OPENAPI_HOST");
    return v != nullptr && *v != '\0' ? v : "openapi.tevlora.com";
}

void TevCommonData::resetForTests() {
    {
        // These values repeat the member initialisers in the header, so both places must change
        // together; appId returns to an empty text, not to absent.
        std::lock_guard<std::mutex> lk(mu_);
        uid_.reset();
        token_.reset();
        openAPIDomain_ = defaultOpenAPIDomain();
        productFilePath_.reset();
        appId_ = std::string();
    }
    isAppBackground_ = false;
    logLevel_ = 3;
    openAPIPort_ = 80;
    netStatus_ = TevNetworkReachabilityStatusReachableViaWiFi;
    errorCode_ = 8300;
}
