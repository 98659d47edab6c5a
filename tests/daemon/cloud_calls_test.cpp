// The cloud workers' OpenAPI calls against the fake cloud, over real TLS with the test CA:
// every request byte for byte, the answer rules, transport failures, and no secret in the log.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coreData/threadShare.h"
#include "process/processClientRequest.h"
#include "process/processHttpData.h"
#include "support/fake_cloud.h"
#include "tool/TevDaemonSettings.h"
#include "tool/TevSDKLog.h"
#include "tool/TevWifiErrorCode.h"
#include "tool/TevWifiSDKHttp.h"
#include "tool/TevWifiSDKPing.h"

namespace {

using tev::test::FakeCloud;
using tev::test::RecordedRequest;

// Goes into three places that must agree: the log set-up, the X-Tevlora-Application-Id header, and
// the first half of the text hashed for X-Tevlora-Application-Auth. Changing it needs no other
// edit, because every expectation is built from this constant.
constexpr const char* kAppID = "app-id-4711";
// Also the first entry of kSecrets, so the log scan looks for it. A new planted credential has to
// be added to that list as well, or its appearance in a log would go unnoticed.
constexpr const char* kToken = "tok-secret-9f3e";
constexpr const char* kUid = "uid-77";

// Secrets planted in the inputs and answers; none may reach a log file.
const std::vector<std::string> kSecrets = {
    kToken,          "pw-secret-a1",    "pw-secret-b2",   "pw-old-c3",       "pw-new-d4",    "sms-code-8812",
    "captcha-6612",  "app-secret-5521", "apptok-4431",    "passcode-7788",   "prod-sec-3344", "third-tok-2211",
    "qr-secret-9900", "answer-tok-1212", "pc-listed-5656",
};

// Hashes the whole text in one EVP_Digest call and prints each byte as two lower-case digits. MD5
// yields 16 bytes, so the result is 32 characters long; the log test relies on that length when it
// cuts the signature out of a request head.
std::string md5Hex(const std::string& text) {
    // EVP_MAX_MD_SIZE is OpenSSL's bound for any digest, so the array holds the result whatever
    // algorithm is passed; n then says how many bytes were really written.
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
    std::string out;
    // Two digits and the terminating NUL that snprintf writes.
    char hex[3];
    for (unsigned i = 0; i < n; ++i) {
        // The zero padding matters: a byte of value 10 must give "0a". With plain %x it would give
        // "a", and the text would come out shorter than 32 characters and match nothing.
        std::snprintf(hex, sizeof(hex), "%02x", d[i]);
        out += hex;
    }
    return out;
}

// The request head the cloud must receive, written out as the cloud expects it.
std::string head(const std::string& method, const std::string& path, const std::string& host,
                 const std::string& extra, std::size_t bodyLen) {
    // The comparison is on the whole text, so header order, spelling and blanks all count. The
    // extra argument must bring its own trailing CRLF, since Content-Length follows it directly.
    // Content-Length is expected even without a body: a GET of /app/users ends in "Content-Length:
    // 0". The Host line carries the bare name, without the port.
    return method + " " + path + " HTTP/1.1\r\nlanguage: zh-CN\r\nUser-Agent: TevWifiSDK (v02.16080311)\r\nHost: " +
           host + "\r\nConnection: keep-alive\r\n" + extra + "Content-Length: " + std::to_string(bodyLen) +
           "\r\n\r\n";
}

// The extra lines come after the application id, and that order is part of what is checked. Each
// line handed in must end in CRLF; an empty argument leaves just the two common headers, as the
// sign-in and registration calls send them.
std::string jsonHeaders(const std::string& more = "") {
    return std::string("Content-Type: application/json\r\nX-Tevlora-Application-Id: ") + kAppID + "\r\n" + more;
}
// Lower-case "token" at the end of the header name. HTTP ignores case in header names, but the
// test compares bytes, so each call is pinned to the spelling it uses.
std::string tokenHeader(const char* token = kToken) { return jsonHeaders(std::string("X-Tevlora-User-token: ") + token + "\r\n"); }
// The spelling with a capital "Token", which the QR binding and the push channel calls send.
// Swapping it for tokenHeader would fail the byte comparison although a server would read both
// alike.
std::string capitalTokenHeader() { return jsonHeaders(std::string("X-Tevlora-User-Token: ") + kToken + "\r\n"); }
// Carries the application token that /app/request_token hands out, not the user's token. The
// captcha and SMS calls use it, and those calls send no user token header.
std::string appTokenHeader(const std::string& t) { return jsonHeaders("X-Tevlora-Application-Token: " + t + "\r\n"); }

// One request the cloud should have recorded. The cases fill it by position, so the order of the
// fields must stay as it is: all six are strings and a swap would still compile. The extra field
// holds just the header lines between Connection and Content-Length, which head() puts in place.
struct Expect {
    std::string scheme, method, path, host, extra, body;
};

// Builds a job as the worker receives it: a share buffer with room for the input record, the
// record copied in as raw bytes, and the cloud's addresses. In must therefore be a plain record
// that can be copied bytewise. Nothing here checks that the type number and the record belong
// together, so the caller has to pair them correctly. The caller owns the result and releases it
// with TevWifiSDKFreeThreadShareBuf.
template <typename In>
threadShareBuf_t* job(int type, const In& in, const cloudServiceInfo_t& cloud) {
    threadShareBuf_t* buf = TevWifiSDKNewThreadShareBuf(type, sizeof(In));
    std::memcpy(buf->inBuf, &in, sizeof(In));
    buf->cloudServiceInfo = cloud;
    return buf;
}

// An unchecked cast: the caller must name the output record that belongs to the job's type, and
// outBuf must not be null when the result is read through. The pointer is good only until the
// share buffer is freed.
template <typename T>
const T* outOf(const threadShareBuf_t* buf) {
    return static_cast<const T*>(buf->outBuf);
}

// Holds one fake cloud for the whole suite and a new log directory for each test. Because the
// cloud outlives the single test, its list of recorded requests is shared, and the tests note its
// size first and look only at what was added. A test that changes a process-wide setting, such as
// the CA file, affects later calls until the setting is written again.
class CloudCallsTest : public ::testing::Test {
protected:
    // Started once and not per test, so both ports stay the same throughout and cloudInfo() can be
    // called at any time between set-up and tear-down of the suite.
    static void SetUpTestSuite() { cloud_ = new FakeCloud(true); }
    static void TearDownTestSuite() {
        delete cloud_;
        cloud_ = nullptr;
    }

    // Runs before each test and puts the shared state back to a known start. A fresh log directory
    // means allLogText() sees only this test's lines; the CA file is set again because one test
    // swaps it; the empty route table replaces the answers left by the test before.
    void SetUp() override {
        logDir_ = tev::test::makeTempDir("cloudcalls");
        ASSERT_EQ(TevSDKLogInit("openapi.tev.test", 80, kAppID, "phone-1", "x86_64", "Linux", "6.1", "1.0.0",
                                logDir_.c_str(), 0),
                  0);
        TevDaemonSettingsSetCAFile(tev::test::testPki().caFile);
        // The record from cloudInfo() gives only the plain port for the push host, so the TLS port
        // of the fake cloud has to reach the push calls through this setting. The expected scheme
        // of the push cases, "https", depends on it.
        TevDaemonSettingsSetPushTLSPort(cloud_->httpsPort());
        TevDaemonSettingsSetProbeHost("probe.tev.test");
        cloud_->setRoutes("{}");
    }

    // Returns a fresh copy, zeroed before it is filled, so a test may alter its own copy, as the
    // TLS test does with the domain, without touching the others. The three host names differ so
    // that the Host header shows which service a call was meant for, although one fake cloud
    // answers for them all.
    cloudServiceInfo_t cloudInfo() const {
        cloudServiceInfo_t c{};
        std::snprintf(c.openAPIDomain, sizeof(c.openAPIDomain), "openapi.tev.test");
        std::snprintf(c.siteDomain, sizeof(c.siteDomain), "site.tev.test");
        std::snprintf(c.pushDomain, sizeof(c.pushDomain), "push.tev.test");
        c.openAPISSLPort = static_cast<uint32_t>(cloud_->httpsPort());
        // The plain ports answer too, so a call sent in the clear would be seen as "http".
        c.openAPIPort = static_cast<uint32_t>(cloud_->httpPort());
        c.pushPort = static_cast<uint32_t>(cloud_->httpPort());
        c.sitePort = static_cast<uint32_t>(cloud_->httpPort());
        return c;
    }

    // Runs the worker body on this thread; the job is handed back to us (the loop's side).
    void runJob(threadShareBuf_t* buf) {
        // Runs the job synchronously, so the output can be read as soon as this returns. A value
        // of 0 in isRunning shows that the worker has let go of the buffer, which is what allows
        // the caller to free it. The assertion is inside a helper, so a failure leaves only the
        // helper and the calling test goes on.
        threadProcessClientData(buf);
        ASSERT_EQ(buf->isRunning.load(), 0);
    }

    // Copies the requests recorded after the given count. The clamp keeps the start from passing
    // the end: with 7 recorded, a count of 5 gives the last two and a count of 9 gives an empty
    // list instead of an invalid iterator range.
    std::vector<RecordedRequest> since(std::size_t before) const {
        std::vector<RecordedRequest> all = cloud_->requests();
        return std::vector<RecordedRequest>(all.begin() + static_cast<long>(std::min(before, all.size())), all.end());
    }

    // Joins every regular file below the log directory, so it works however the log is split into
    // files. The directory iterator gives no fixed order, so a search should rest on text that
    // lies within one file and not on the order between files.
    std::string allLogText() const {
        std::string all;
        for (const auto& e : std::filesystem::recursive_directory_iterator(logDir_)) {
            if (e.is_regular_file()) all += tev::test::readFile(e.path().string());
        }
        return all;
    }

    static FakeCloud* cloud_;
    std::string logDir_;
};

// A static member needs this one definition outside the class. It stays null until SetUpTestSuite
// runs, so it must not be used by code that runs during static initialisation.
FakeCloud* CloudCallsTest::cloud_ = nullptr;

// One row of the table. The make function builds the job, routes tells the fake cloud how to
// answer it, requests lists what must arrive and in which order, and check reads the output
// record. The builder takes the cloud's addresses as an argument because the ports are known only
// once the fake cloud runs.
struct CallCase {
    const char* name;
    std::function<threadShareBuf_t*(const cloudServiceInfo_t&)> make;
    std::string routes;
    std::vector<Expect> requests;
    std::function<void(const threadShareBuf_t*)> check;
};

// Builds the table anew at each call and feeds two tests: the byte comparison and the log scan. A
// case added here is covered by both, so a new secret in it belongs in kSecrets too. The stored
// functions outlive this function's locals, so they may capture by value only.
std::vector<CallCase> callCases() {
    const std::string api = "openapi.tev.test";
    std::vector<CallCase> v;
    // Answers with two devices, one full and one with just a did and a numeric is_online, to show
    // both the field mapping and what missing fields turn into. The paging values in the expected
    // path are part of the worker's request; the input record does not supply them.
    v.push_back({"bound device list",
                 [](const cloudServiceInfo_t& c) {
                     boundDeviceListIn_t in{};
                     in.daemonSN = 7;
                     TEV_COPY_FIELD(in.appID, kAppID);
                     TEV_COPY_FIELD(in.token, kToken);
                     TEV_COPY_FIELD(in.uid, kUid);
                     return job(ThreadTypeGetBoundDeviceList, in, c);
                 },
                 R"({"GET /app/bindings": {"status": 200, "body": "{\"devices\":[{\"did\":\"did-1\",\"mac\":\"aabbccddeeff\",\"product_key\":\"pk-1\",\"passcode\":\"pc-listed-5656\",\"host\":\"m2m.tev.test\",\"port\":1883,\"is_online\":true,\"is_disabled\":false,\"type\":\"center_control\",\"remark\":\"r1\",\"dev_alias\":\"a1\",\"wifi_soft_version\":\"04020012\"},{\"did\":\"did-2\",\"is_online\":1}]}"}})",
                 {{"https", "GET", "/app/bindings?show_disabled=0&limit=10000&skip=0", api, tokenHeader(), ""}},
                 [](const threadShareBuf_t* b) {
                     auto* o = outOf<boundDeviceListOut_t>(b);
                     EXPECT_EQ(o->errorCode, 0);
                     EXPECT_EQ(o->daemonSN, 7u);
                     EXPECT_EQ(o->isDaemon, 0);
                     // Asserted and not merely expected, because the lines below walk the linked
                     // list and would follow a null pointer if a device were missing.
                     ASSERT_EQ(o->deviceCount, 2u);
                     const boundDeviceInfo_t* d = o->deviceList;  // reverse answer order
                     EXPECT_STREQ(d->did, "did-2");
                     EXPECT_EQ(d->is_online, 0);  // a number is not a JSON true
                     // This device has no "type" in the answer, so the field stays 0, while
                     // "center_control" on the other device becomes 1.
                     EXPECT_EQ(d->type, 0);
                     d = d->next;
                     ASSERT_NE(d, nullptr);
                     EXPECT_STREQ(d->did, "did-1");
                     EXPECT_STREQ(d->mac, "aabbccddeeff");
                     EXPECT_STREQ(d->product_key, "pk-1");
                     EXPECT_STREQ(d->passcode, "pc-listed-5656");
                     EXPECT_STREQ(d->host, "m2m.tev.test");
                     EXPECT_EQ(d->port, 1883);
                     EXPECT_EQ(d->is_online, 1);
                     EXPECT_EQ(d->type, 1);
                     EXPECT_STREQ(d->remark, "r1");
                     EXPECT_STREQ(d->dev_alias, "a1");
                     EXPECT_STREQ(d->wifi_soft_version, "04020012");
                     // The list ends with a null link; with the count of 2 above this shows that
                     // no third node hangs behind the last device.
                     EXPECT_EQ(d->next, nullptr);
                 }});
    // The one case of the table that goes out in the clear, to the site host and without
    // application headers. The stored ETag begins with a blank and is sent back unchanged behind
    // "If-None-Match: ", which is why the expected line shows two blanks. The answer's ETag is
    // stored the same way, with the blank that follows its colon.
    v.push_back({"product file with a stored ETag",
                 [](const cloudServiceInfo_t& c) {
                     updateDeviceConfigFileIn_t in{};
                     TEV_COPY_FIELD(in.ETag, " \"e1\"");
                     TEV_COPY_FIELD(in.productKey, "pk-1");
                     return job(ThreadTypeUpdateConfigFile, in, c);
                 },
                 R"({"GET /v2/datapoint": {"status": 200, "body": "{\"name\":\"purifier\"}", "headers": {"ETag": "\"e2\""}}})",
                 {{"http", "GET", "/v2/datapoint?product_key=pk-1&format=json", "site.tev.test",
                   "If-None-Match:  \"e1\"\r\n", ""}},
                 [](const threadShareBuf_t* b) {
                     auto* o = outOf<updateDeviceConfigFileOut_t>(b);
                     // This record reports the HTTP status itself when the download works, so
                     // success is 200 here, not the 0 of the errorCode fields in the other cases.
                     EXPECT_EQ(o->result, 200);
                     EXPECT_STREQ(o->jsonStr, "{\"name\":\"purifier\"}");
                     EXPECT_STREQ(o->ETag, " \"e2\"");  // as sent, leading blank kept
                     EXPECT_STREQ(o->productKey, "pk-1");
                 }});
    // The remark is chosen to break a body that is pasted together without escaping: its quotes
    // would close the string early and add a field named x. The alias holds a backslash, which
    // must be doubled. The expected body shows both texts arriving as single JSON strings.
    v.push_back({"bind with remark and alias (escaped)",
                 [](const cloudServiceInfo_t& c) {
                     bindDeviceIn_t in{};
                     in.daemonSN = 8;
                     in.isRemark = 1;
                     in.isAlias = 1;
                     TEV_COPY_FIELD(in.appID, kAppID);
                     TEV_COPY_FIELD(in.token, kToken);
                     TEV_COPY_FIELD(in.uid, kUid);
                     TEV_COPY_FIELD(in.did, "did-1");
                     TEV_COPY_FIELD(in.passcode, "passcode-7788");
                     TEV_COPY_FIELD(in.remark, "my \"room\",\"x\":\"y");
                     TEV_COPY_FIELD(in.alias, "a\\b");
                     return job(ThreadTypeBindDevice, in, c);
                 },
                 R"({"POST /app/bindings": {"status": 200, "body": "{\"success\":[\"did-1\"],\"failed\":[]}"}})",
                 {{"https", "POST", "/app/bindings", api, tokenHeader(),
                   R"({"devices":[{"did":"did-1","passcode":"passcode-7788","remark":"my \"room\",\"x\":\"y","dev_alias":"a\\b"}]})"}},
                 [](const threadShareBuf_t* b) {
                     auto* o = outOf<bindDeviceOut_t>(b);
                     EXPECT_EQ(o->errorCode, 0);
                     EXPECT_EQ(o->daemonSN, 8u);
                     EXPECT_STREQ(o->did, "did-1");
                 }});
    // With both flags left at 0, the remark and dev_alias fields are left out altogether and not
    // sent as empty strings. The input's daemonSN is 9 but the output's must be 0, so the test
    // would catch an automatic bind that passes the number through.
    v.push_back({"automatic bind, neither remark nor alias",
                 [](const cloudServiceInfo_t& c) {
                     bindDeviceIn_t in{};
                     in.daemonSN = 9;
                     in.isAuto = 1;
                     TEV_COPY_FIELD(in.appID, kAppID);
                     TEV_COPY_FIELD(in.token, kToken);
                     TEV_COPY_FIELD(in.did, "did-3");
                     TEV_COPY_FIELD(in.passcode, "passcode-7788");
                     return job(ThreadTypeBindDevice, in, c);
                 },
                 R"({"POST /app/bindings": {"status": 200, "body": "{\"success\":[\"did-3\"],\"failed\":[]}"}})",
                 {{"https", "POST", "/app/bindings", api, tokenHeader(),
                   R"({"devices":[{"did":"did-3","passcode":"passcode-7788"}]})"}},
                 [](const threadShareBuf_t* b) {
                     auto* o = outOf<bindDeviceOut_t>(b);
                     EXPECT_EQ(o->errorCode, 0);
                     EXPECT_EQ(o->daemonSN, 0u);  // automatic: no route
                 }});
    // A DELETE that carries a body. Its length is counted like any other: the expected JSON text
    // has 29 characters, so the head must end with "Content-Length: 29".
    v.push_back({"unbind",
                 [](const cloudServiceInfo_t& c) {
                     unBindDeviceIn_t in{};
                     in.daemonSN = 10;
                     TEV_COPY_FIELD(in.appID, kAppID);
                     TEV_COPY_FIELD(in.token, kToken);
                     TEV_COPY_FIELD(in.uid, kUid);
                     TEV_COPY_FIELD(in.did, "did-1");
                     return job(ThreadTypeUnBindDevice, in, c);
                 },
                 R"({"DELETE /app/bindings": {"status": 200, "body": "{\"success\":[\"did-1\"],\"failed\":[]}"}})",
                 {{"https", "DELETE", "/app/bindings", api, tokenHeader(), R"({"devices":[{"did":"did-1"}]})"}},
                 [](const threadShareBuf_t* b) {
                     auto* o = outOf<unBindDeviceOut_t>(b);
                     EXPECT_EQ(o->errorCode, 0);
                     EXPECT_EQ(o->daemonSN, 10u);
                     EXPECT_STREQ(o->did, "did-1");
                 }});
    // The value part of a route only. The sign-in and registration cases put their own key in
    // front of it, so that the same answer can serve both /app/login and /app/users.
    const std::string signedIn =
        R"({"status": 200, "body": "{\"uid\":\"uid-77\",\"token\":\"answer-tok-1212\",\"expire_at\":1700000000}"})";
    // Shared by the sign-in and registration cases, which must therefore set daemonSN to 11 in
    // their input. It also shows where each value comes from: the application id from the request,
    // the uid, token and expiry from the answer.
    auto loginCheck = [](const threadShareBuf_t* b) {
        auto* o = outOf<userRegisterAndLoginOut_t>(b);
        EXPECT_EQ(o->errorCode, 0);
        EXPECT_EQ(o->daemonSN, 11u);
        EXPECT_STREQ(o->appID, kAppID);
        EXPECT_STREQ(o->uid, "uid-77");
        EXPECT_STREQ(o->token, "answer-tok-1212");
        EXPECT_EQ(o->expire_at, 1700000000);
    };
    // The quote in the user name must reach the cloud as \" in the body. Unescaped it would end
    // the name after "ali" and leave a body that is not JSON.
    v.push_back({"sign in by user name",
                 [](const cloudServiceInfo_t& c) {
                     realNameUserLoginIn_t in{};
                     in.daemonSN = 11;
                     TEV_COPY_FIELD(in.appID, kAppID);
                     TEV_COPY_FIELD(in.username, "ali\"ce");
                     TEV_COPY_FIELD(in.password, "pw-secret-a1");
                     TEV_COPY_FIELD(in.lang, "en");
                     return job(ThreadTypeLoginRealNameUser, in, c);
                 },
                 "{\"POST /app/login\": " + signedIn + "}",
                 {{"https", "POST", "/app/login", api, jsonHeaders(),
                   R"({"username":"ali\"ce","password":"pw-secret-a1","lang":"en"})"}},
                 loginCheck});
    // Goes to the same path as a registration; the phone_id in place of a name and password is
    // what sets the request apart. No user token is sent, since the call is what obtains one.
    v.push_back({"anonymous user",
                 [](const cloudServiceInfo_t& c) {
                     anonymousUserLoginIn_t in{};
                     in.daemonSN = 11;
                     TEV_COPY_FIELD(in.appID, kAppID);
                     TEV_COPY_FIELD(in.phoneID, "phone-1");
                     TEV_COPY_FIELD(in.lang, "zh-cn");
                     return job(ThreadTypeLoginAnonymousUser, in, c);
                 },
                 "{\"POST /app/users\": " + signedIn + "}",
                 {{"https", "POST", "/app/users", api, jsonHeaders(), R"({"phone_id":"phone-1","lang":"zh-cn"})"}},
                 loginCheck});
    // The account data sits in a nested authData object in which the account type is sent as
    // "src", while lang stays outside at the top level.
    v.push_back({"third-account user",
                 [](const cloudServiceInfo_t& c) {
                     thirdAccountUserLoginIn_t in{};
                     in.daemonSN = 11;
                     TEV_COPY_FIELD(in.appID, kAppID);
                     TEV_COPY_FIELD(in.thirdAccountType, "qq");
                     TEV_COPY_FIELD(in.thirdAccountUid, "third-uid");
                     TEV_COPY_FIELD(in.thirdAccountToken, "third-tok-2211");
                     TEV_COPY_FIELD(in.lang, "en");
                     return job(ThreadTypeLoginThirdAccountUser, in, c);
                 },
                 "{\"POST /app/users\": " + signedIn + "}",
                 {{"https", "POST", "/app/users", api, jsonHeaders(),
                   R"({"authData":{"src":"qq","uid":"third-uid","token":"third-tok-2211"},"lang":"en"})"}},
                 loginCheck});
    // The blank after the comma is expected on purpose: the body is compared as text, so tidying
    // the spacing of this one call would fail the test even though the JSON means the same.
    v.push_back({"registration by e-mail (blank before lang)",
                 [](const cloudServiceInfo_t& c) {
                     emailUserRegisterIn_t in{};
                     in.daemonSN = 11;
                     TEV_COPY_FIELD(in.appID, kAppID);
                     TEV_COPY_FIELD(in.username, "a.b@example.com");
                     TEV_COPY_FIELD(in.password, "pw-secret-a1");
                     TEV_COPY_FIELD(in.lang, "en");
                     return job(ThreadTypeRegisterEmailUser, in, c);
                 },
                 "{\"POST /app/users\": " + signedIn + "}",
                 {{"https", "POST", "/app/users", api, jsonHeaders(),
                   R"({"email":"a.b@example.com","password":"pw-secret-a1", "lang":"en"})"}},
                 loginCheck});
    // The name ends in a backslash. Left single in the body it would escape the closing quote and
    // swallow the start of the next field, so the expected text has it doubled.
    v.push_back({"registration by user name",
                 [](const cloudServiceInfo_t& c) {
                     normalUserRegisterIn_t in{};
                     in.daemonSN = 11;
                     TEV_COPY_FIELD(in.appID, kAppID);
                     TEV_COPY_FIELD(in.username, "bob\\");
                     TEV_COPY_FIELD(in.password, "pw-secret-a1");
                     TEV_COPY_FIELD(in.lang, "en");
                     return job(ThreadTypeRegisterUserName, in, c);
                 },
                 "{\"POST /app/users\": " + signedIn + "}",
                 {{"https", "POST", "/app/users", api, jsonHeaders(),
                   R"({"username":"bob\\","password":"pw-secret-a1","lang":"en"})"}},
                 loginCheck});
    // Sends the SMS code together with phone and password. All three values come from the input
    // record unchanged, and the code is also listed in kSecrets, so this case feeds the log scan
    // as well.
    v.push_back({"registration by phone",
                 [](const cloudServiceInfo_t& c) {
                     phoneUserRegisterIn_t in{};
                     in.daemonSN = 11;
                     TEV_COPY_FIELD(in.appID, kAppID);
                     TEV_COPY_FIELD(in.phone, "13800000000");
                     TEV_COPY_FIELD(in.password, "pw-secret-a1");
                     TEV_COPY_FIELD(in.code, "sms-code-8812");
                     TEV_COPY_FIELD(in.lang, "en");
                     return job(ThreadTypeRegisterPhoneUser, in, c);
                 },
                 "{\"POST /app/users\": " + signedIn + "}",
                 {{"https", "POST", "/app/users", api, jsonHeaders(),
                   R"({"phone":"13800000000","password":"pw-secret-a1","code":"sms-code-8812","lang":"en"})"}},
                 loginCheck});
    // Makes a check for calls that report only a code and a number. The number is captured by
    // value because the returned function is run long after this call has ended. It reads an
    // openAPIResultOut_t, so it fits only the job types that produce that record.
    auto resultOk = [](uint32_t sn) {
        return [sn](const threadShareBuf_t* b) {
            auto* o = outOf<openAPIResultOut_t>(b);
            EXPECT_EQ(o->errorCode, 0);
            EXPECT_EQ(o->daemonSN, sn);
        };
    };
    // An empty body is no parse error for this call: with status 200 it counts as success and
    // gives errorCode 0. The same empty body with status 400 gives 8097, as the answer tests show.
    v.push_back({"password reset by phone (empty 200)",
                 [](const cloudServiceInfo_t& c) {
                     phonePasswordResetIn_t in{};
                     in.daemonSN = 16;
                     TEV_COPY_FIELD(in.appID, kAppID);
                     TEV_COPY_FIELD(in.phone, "13800000000");
                     TEV_COPY_FIELD(in.code, "sms-code-8812");
                     TEV_COPY_FIELD(in.newPassword, "pw-new-d4");
                     return job(ThreadTypeResetPhonePassword, in, c);
                 },
                 R"({"POST /app/reset_password": {"status": 200, "body": ""}})",
                 {{"https", "POST", "/app/reset_password", api, jsonHeaders(),
                   R"({"phone":"13800000000","code":"sms-code-8812","new_pwd":"pw-new-d4"})"}},
                 resultOk(16)});
    // Uses the same path as the reset by phone, with the address as the only field. The answer
    // here is an empty JSON object, which without an error_code counts as success too.
    v.push_back({"password reset by e-mail",
                 [](const cloudServiceInfo_t& c) {
                     emailPasswordResetIn_t in{};
                     in.daemonSN = 17;
                     TEV_COPY_FIELD(in.appID, kAppID);
                     TEV_COPY_FIELD(in.email, "a.b@example.com");
                     return job(ThreadTypeResetEmailPassword, in, c);
                 },
                 R"({"POST /app/reset_password": {"status": 200, "body": "{}"}})",
                 {{"https", "POST", "/app/reset_password", api, jsonHeaders(), R"({"email":"a.b@example.com"})"}},
                 resultOk(17)});
    // Shared by the cases that change a user, all of which are a PUT to /app/users. The updatedAt
    // field is what marks the change as done: an answer of "{}" is reported as an error by these
    // calls.
    const std::string updated = R"({"PUT /app/users": {"status": 200, "body": "{\"updatedAt\":\"2026-12-17T05:00:00\"}"}})";
    v.push_back({"password change",
                 [](const cloudServiceInfo_t& c) {
                     changeUserPasswordIn_t in{};
                     in.daemonSN = 18;
                     TEV_COPY_FIELD(in.appID, kAppID);
                     TEV_COPY_FIELD(in.token, kToken);
                     TEV_COPY_FIELD(in.oldPassword, "pw-old-c3");
                     TEV_COPY_FIELD(in.newPassword, "pw-new-d4");
                     return job(ThreadTypeChangeUserPassword, in, c);
                 },
                 updated,
                 {{"https", "PUT", "/app/users", api, tokenHeader(), R"({"old_pwd":"pw-old-c3","new_pwd":"pw-new-d4"})"}},
                 [](const threadShareBuf_t* b) {
                     auto* o = outOf<changeUserPasswordOut_t>(b);
                     EXPECT_EQ(o->errorCode, 0);
                     EXPECT_EQ(o->daemonSN, 18u);
                     EXPECT_STREQ(o->updatedAt, "2026-12-17T05:00:00");
                 }});
    // One job that makes two requests in a fixed order: first the phone with its code, then the
    // additional information as a body of its own. The route answers both alike. The text in
    // additionalInfo is already JSON and must be sent as it stands, not quoted again.
    v.push_back({"phone change with additional information",
                 [](const cloudServiceInfo_t& c) {
                     changeUserPhoneInfoIn_t in{};
                     in.daemonSN = 19;
                     TEV_COPY_FIELD(in.appID, kAppID);
                     TEV_COPY_FIELD(in.token, kToken);
                     TEV_COPY_FIELD(in.userType, "phone");
                     TEV_COPY_FIELD(in.phone, "13800000000");
                     TEV_COPY_FIELD(in.code, "sms-code-8812");
                     in.isAdditionalInfo = 1;
                     TEV_COPY_FIELD(in.additionalInfo, "{\"name\":\"N\",\"gender\":\"M\"}");
                     return job(ThreadTypeChangeUserPhone, in, c);
                 },
                 updated,
                 {{"https", "PUT", "/app/users", api, tokenHeader(), R"({"phone":"13800000000","code":"sms-code-8812"})"},
                  {"https", "PUT", "/app/users", api, tokenHeader(), R"({"name":"N","gender":"M"})"}},
                 [](const threadShareBuf_t* b) {
                     auto* o = outOf<changeUserInfoOut_t>(b);
                     EXPECT_EQ(o->errorCode, 0);
                     // Each of the two requests reports into its own code, so a failure of the
                     // second would show here while errorCode stayed 0.
                     EXPECT_EQ(o->additionalInfoErrorCode, 0);
                     EXPECT_EQ(o->daemonSN, 19u);
                     EXPECT_EQ(o->isAdditionalInfo, 1);
                     EXPECT_STREQ(o->userType, "phone");
                 }});
    // Here isAdditionalInfo stays 0, so a single PUT is expected. The size check on the recorded
    // requests would catch a second one.
    v.push_back({"e-mail change",
                 [](const cloudServiceInfo_t& c) {
                     changeUserEmailInfoIn_t in{};
                     in.daemonSN = 20;
                     TEV_COPY_FIELD(in.appID, kAppID);
                     TEV_COPY_FIELD(in.token, kToken);
                     TEV_COPY_FIELD(in.userType, "email");
                     TEV_COPY_FIELD(in.email, "a.b@example.com");
                     return job(ThreadTypeChangeUserEmail, in, c);
                 },
                 updated, {{"https", "PUT", "/app/users", api, tokenHeader(), R"({"email":"a.b@example.com"})"}},
                 [](const threadShareBuf_t* b) {
                     auto* o = outOf<changeUserInfoOut_t>(b);
                     EXPECT_EQ(o->errorCode, 0);
                     EXPECT_STREQ(o->userType, "email");
                     EXPECT_STREQ(o->updatedAt, "2026-12-17T05:00:00");
                 }});
    // Reports only through additionalInfoErrorCode. The flag is 1 in the input but 0 in the
    // output, and userType is empty, because no change of phone or e-mail belongs to this job; a
    // reader of the shared record must not expect them to be filled.
    v.push_back({"additional information alone",
                 [](const cloudServiceInfo_t& c) {
                     updateUserAdditionalInfoIn_t in{};
                     in.daemonSN = 29;
                     TEV_COPY_FIELD(in.appID, kAppID);
                     TEV_COPY_FIELD(in.token, kToken);
                     in.isAdditionalInfo = 1;
                     TEV_COPY_FIELD(in.additionalInfo, "{\"remark\":\"hi\"}");
                     return job(ThreadTypeUpdateUserAdditionalInfo, in, c);
                 },
                 updated, {{"https", "PUT", "/app/users", api, tokenHeader(), R"({"remark":"hi"})"}},
                 [](const threadShareBuf_t* b) {
                     auto* o = outOf<changeUserInfoOut_t>(b);
                     EXPECT_EQ(o->additionalInfoErrorCode, 0);
                     EXPECT_EQ(o->isAdditionalInfo, 0);
                     EXPECT_STREQ(o->userType, "");
                 }});
    // Captures only the pointer, so the argument must live as long as the table does. The string
    // literals passed below do, whereas the c_str() of a local string would not.
    auto transOk = [](const char* userType) {
        return [userType](const threadShareBuf_t* b) {
            auto* o = outOf<anonymousUsersTransOut_t>(b);
            EXPECT_EQ(o->errorCode, 0);
            EXPECT_STREQ(o->userType, userType);
            EXPECT_STREQ(o->updatedAt, "2026-12-17T05:00:00");
        };
    };
    v.push_back({"anonymous user to user name",
                 [](const cloudServiceInfo_t& c) {
                     anonymousUsersTransToUserNameIn_t in{};
                     in.daemonSN = 21;
                     TEV_COPY_FIELD(in.appID, kAppID);
                     TEV_COPY_FIELD(in.token, kToken);
                     TEV_COPY_FIELD(in.userType, "username");
                     TEV_COPY_FIELD(in.username, "carol");
                     TEV_COPY_FIELD(in.password, "pw-secret-b2");
                     return job(ThreadTypeTransAnonymousUserToUserName, in, c);
                 },
                 updated,
                 {{"https", "PUT", "/app/users", api, tokenHeader(), R"({"username":"carol","password":"pw-secret-b2"})"}},
                 transOk("username")});
    // The new account's phone, password and SMS code travel in one body, and the existing user's
    // token in the header says which anonymous account is being turned into this one.
    v.push_back({"anonymous user to phone",
                 [](const cloudServiceInfo_t& c) {
                     anonymousUsersTransToPhoneIn_t in{};
                     in.daemonSN = 22;
                     TEV_COPY_FIELD(in.appID, kAppID);
                     TEV_COPY_FIELD(in.token, kToken);
                     TEV_COPY_FIELD(in.userType, "phone");
                     TEV_COPY_FIELD(in.phone, "13800000000");
                     TEV_COPY_FIELD(in.password, "pw-secret-b2");
                     TEV_COPY_FIELD(in.code, "sms-code-8812");
                     return job(ThreadTypeTransAnonymousUserToPhone, in, c);
                 },
                 updated,
                 {{"https", "PUT", "/app/users", api, tokenHeader(),
                   R"({"phone":"13800000000","password":"pw-secret-b2","code":"sms-code-8812"})"}},
                 transOk("phone")});
    // The body has the same two fields as the change to a user name; only the value is an address.
    // The userType in the output still says "email", since it is taken from the input and not from
    // the field name that was sent.
    v.push_back({"anonymous user to e-mail (address sent as username)",
                 [](const cloudServiceInfo_t& c) {
                     anonymousUsersTransToEmailIn_t in{};
                     in.daemonSN = 23;
                     TEV_COPY_FIELD(in.appID, kAppID);
                     TEV_COPY_FIELD(in.token, kToken);
                     TEV_COPY_FIELD(in.userType, "email");
                     TEV_COPY_FIELD(in.username, "a.b@example.com");
                     TEV_COPY_FIELD(in.password, "pw-secret-b2");
                     return job(ThreadTypeTransAnonymousUserToEmail, in, c);
                 },
                 updated,
                 {{"https", "PUT", "/app/users", api, tokenHeader(),
                   R"({"username":"a.b@example.com","password":"pw-secret-b2"})"}},
                 transOk("email")});
    // The application proves itself with the digest of id and secret joined without a separator,
    // so the secret itself does not appear in the request. The line ends in CRLF because
    // jsonHeaders appends it as it is.
    const std::string auth = "X-Tevlora-Application-Auth: " + md5Hex(std::string(kAppID) + "app-secret-5521") + "\r\n";
    // A chain of two requests: the token from the first answer must turn up in the header of the
    // second, which ties their order together. The first is a POST without a body, so its
    // Content-Length is 0. The client also gets the token back, because the following captcha and
    // SMS steps need it.
    v.push_back({"captcha image (application token first)",
                 [](const cloudServiceInfo_t& c) {
                     getImageVerifyCodeIn_t in{};
                     in.daemonSN = 25;
                     TEV_COPY_FIELD(in.appID, kAppID);
                     TEV_COPY_FIELD(in.appSecret, "app-secret-5521");
                     return job(ThreadTypeRequestImgaeVerifyCode, in, c);
                 },
                 R"({"POST /app/request_token": {"status": 200, "body": "{\"token\":\"apptok-4431\",\"expire_at\":1}"},
                     "GET /app/verify/codes": {"status": 200, "body": "{\"captcha_id\":\"cap-1\",\"captcha_url\":\"https://x/cap-1.png\"}"}})",
                 {{"https", "POST", "/app/request_token", api, jsonHeaders(auth), ""},
                  {"https", "GET", "/app/verify/codes", api, appTokenHeader("apptok-4431"), ""}},
                 [](const threadShareBuf_t* b) {
                     auto* o = outOf<getImageVerifyCodeOut_t>(b);
                     EXPECT_EQ(o->errorCode, 0);
                     EXPECT_STREQ(o->token, "apptok-4431");
                     EXPECT_STREQ(o->captchaId, "cap-1");
                     EXPECT_STREQ(o->captchaUrl, "https://x/cap-1.png");
                 }});
    // The input sets lang, but the expected body has only the captcha fields and the phone, so the
    // language is not sent by this call. An empty answer with status 201 is success and is turned
    // into errorCode 0.
    v.push_back({"captcha check and SMS request (empty 201)",
                 [](const cloudServiceInfo_t& c) {
                     getPhoneVerifyCodeInfoIn_t in{};
                     in.daemonSN = 26;
                     TEV_COPY_FIELD(in.appID, kAppID);
                     TEV_COPY_FIELD(in.token, "apptok-4431");
                     TEV_COPY_FIELD(in.captchaId, "cap-1");
                     TEV_COPY_FIELD(in.captchaCode, "captcha-6612");
                     TEV_COPY_FIELD(in.phone, "13800000000");
                     TEV_COPY_FIELD(in.lang, "en");
                     return job(ThreadTypeRequestSMSCode, in, c);
                 },
                 R"({"POST /app/verify/codes": {"status": 201, "body": ""}})",
                 {{"https", "POST", "/app/verify/codes", api, appTokenHeader("apptok-4431"),
                   R"({"captcha_id":"cap-1","captcha_code":"captcha-6612","phone":"13800000000"})"}},
                 resultOk(26)});
    // The same path as the captcha check, told apart by the method: PUT verifies a code and POST
    // asks for one. The field is named sms_code here, unlike the "code" of the registration and
    // reset bodies.
    v.push_back({"SMS code check (empty 200)",
                 [](const cloudServiceInfo_t& c) {
                     verifySMSCodeIn_t in{};
                     in.daemonSN = 27;
                     TEV_COPY_FIELD(in.appID, kAppID);
                     TEV_COPY_FIELD(in.token, "apptok-4431");
                     TEV_COPY_FIELD(in.phone, "13800000000");
                     TEV_COPY_FIELD(in.code, "sms-code-8812");
                     return job(ThreadTypeVerifySMSCode, in, c);
                 },
                 R"({"PUT /app/verify/codes": {"status": 200, "body": ""}})",
                 {{"https", "PUT", "/app/verify/codes", api, appTokenHeader("apptok-4431"),
                   R"({"sms_code":"sms-code-8812","phone":"13800000000"})"}},
                 resultOk(27)});
    // Fills every field of the answer with a different value, so that a mix-up of two fields in
    // the copy would show. A JSON true for is_anonymous becomes 1.
    v.push_back({"user information",
                 [](const cloudServiceInfo_t& c) {
                     getUserInfoIn_t in{};
                     in.daemonSN = 28;
                     TEV_COPY_FIELD(in.appID, kAppID);
                     TEV_COPY_FIELD(in.token, kToken);
                     return job(ThreadTypeGetUserInfo, in, c);
                 },
                 R"({"GET /app/users": {"status": 200, "body": "{\"uid\":\"uid-77\",\"username\":\"dave\",\"email\":\"d@e.fg\",\"phone\":\"138\",\"is_anonymous\":true,\"name\":\"D\",\"gender\":\"M\",\"birthday\":\"2000-01-01\",\"address\":\"Street 1\",\"lang\":\"en\",\"remark\":\"rm\"}"}})",
                 {{"https", "GET", "/app/users", api, tokenHeader(), ""}},
                 [](const threadShareBuf_t* b) {
                     auto* o = outOf<getUserInfoOut_t>(b);
                     EXPECT_EQ(o->errorCode, 0);
                     EXPECT_STREQ(o->uid, "uid-77");
                     EXPECT_STREQ(o->username, "dave");
                     EXPECT_STREQ(o->email, "d@e.fg");
                     EXPECT_STREQ(o->phone, "138");
                     EXPECT_EQ(o->is_anonymous, 1);
                     EXPECT_STREQ(o->name, "D");
                     EXPECT_STREQ(o->gender, "M");
                     EXPECT_STREQ(o->birthday, "2000-01-01");
                     EXPECT_STREQ(o->address, "Street 1");
                     EXPECT_STREQ(o->lang, "en");
                     EXPECT_STREQ(o->remark, "rm");
                 }});
    // Like the captcha image this first fetches an application token, then uses it for the SMS
    // request. The token is handed back to the client, so the later code check can use it without
    // asking again.
    v.push_back({"SMS code by application secret",
                 [](const cloudServiceInfo_t& c) {
                     getPhoneCodeByAppSecretIn_t in{};
                     in.daemonSN = 30;
                     TEV_COPY_FIELD(in.appID, kAppID);
                     TEV_COPY_FIELD(in.appSecret, "app-secret-5521");
                     TEV_COPY_FIELD(in.phone, "13800000000");
                     return job(ThreadTypeRequestSMSCodeByAPPSecret, in, c);
                 },
                 R"({"POST /app/request_token": {"status": 200, "body": "{\"token\":\"apptok-4431\"}"},
                     "POST /app/sms_code": {"status": 200, "body": ""}})",
                 {{"https", "POST", "/app/request_token", api, jsonHeaders(auth), ""},
                  {"https", "POST", "/app/sms_code", api, appTokenHeader("apptok-4431"), R"({"phone":"13800000000"})"}},
                 [](const threadShareBuf_t* b) {
                     auto* o = outOf<getPhoneCodeByAppSecretOut_t>(b);
                     EXPECT_EQ(o->errorCode, 0);
                     EXPECT_STREQ(o->token, "apptok-4431");
                 }});
    // An empty 201 is passed on as errorCode 201 and not folded into 0, unlike the captcha check,
    // where 201 means success. Code that reads this record has to accept both 0 and 201 as a
    // binding that worked.
    v.push_back({"QR binding (empty 201: the cloud created it)",
                 [](const cloudServiceInfo_t& c) {
                     bindDeviceByQRContentIn_t in{};
                     in.daemonSN = 32;
                     TEV_COPY_FIELD(in.appID, kAppID);
                     TEV_COPY_FIELD(in.token, kToken);
                     TEV_COPY_FIELD(in.uid, kUid);
                     TEV_COPY_FIELD(in.QRContent, "product_key=pk-1&did=did-1&passcode=qr-secret-9900");
                     return job(ThreadTypeBindDeviceByQR, in, c);
                 },
                 R"({"POST /app/bind_latest": {"status": 201, "body": ""}})",
                 {{"https", "POST", "/app/bind_latest", api, capitalTokenHeader(),
                   R"({"qr_content":"product_key=pk-1&did=did-1&passcode=qr-secret-9900"})"}},
                 [](const threadShareBuf_t* b) { EXPECT_EQ(outOf<openAPIResultOut_t>(b)->errorCode, 201); }});
    // For this push type the alias in the input is ignored: the channel id is sent as cid and
    // there is no cid_type field. The alias is set on purpose, to show that it does not leak into
    // the body.
    v.push_back({"push channel bind, baidu",
                 [](const cloudServiceInfo_t& c) {
                     clientAppBindChannelldIn_t in{};
                     in.daemonSN = 33;
                     TEV_COPY_FIELD(in.appID, kAppID);
                     TEV_COPY_FIELD(in.token, kToken);
                     TEV_COPY_FIELD(in.channelID, "chan-1");
                     TEV_COPY_FIELD(in.alias, "al");
                     TEV_COPY_FIELD(in.pushType, "baidu-ios");
                     return job(ThreadTypeAPPNotificationBind, in, c);
                 },
                 R"({"POST /tevlora_clound_push/push/clients": {"status": 200, "body": ""}})",
                 {{"https", "POST", "/tevlora_clound_push/push/clients", "push.tev.test", capitalTokenHeader(),
                   R"({"cid":"chan-1","type":"baidu-ios"})"}},
                 resultOk(33)});
    // With an alias present the alias takes the place of the channel id in cid, and cid_type 1
    // tells the cloud so. The channel id "chan-1" then appears nowhere in the request.
    v.push_back({"push channel bind, jiguang with alias",
                 [](const cloudServiceInfo_t& c) {
                     clientAppBindChannelldIn_t in{};
                     in.daemonSN = 33;
                     TEV_COPY_FIELD(in.appID, kAppID);
                     TEV_COPY_FIELD(in.token, kToken);
                     TEV_COPY_FIELD(in.channelID, "chan-1");
                     TEV_COPY_FIELD(in.alias, "al");
                     TEV_COPY_FIELD(in.pushType, "jiguang-ios");
                     return job(ThreadTypeAPPNotificationBind, in, c);
                 },
                 R"({"POST /tevlora_clound_push/push/clients": {"status": 200, "body": ""}})",
                 {{"https", "POST", "/tevlora_clound_push/push/clients", "push.tev.test", capitalTokenHeader(),
                   R"({"cid":"al","type":"jiguang-ios","cid_type":1})"}},
                 resultOk(33)});
    // The same push type with the alias left empty falls back to the channel id and marks it with
    // cid_type 2. Together with the case before, this pins both branches of the choice.
    v.push_back({"push channel bind, jiguang without alias",
                 [](const cloudServiceInfo_t& c) {
                     clientAppBindChannelldIn_t in{};
                     in.daemonSN = 33;
                     TEV_COPY_FIELD(in.appID, kAppID);
                     TEV_COPY_FIELD(in.token, kToken);
                     TEV_COPY_FIELD(in.channelID, "chan-1");
                     TEV_COPY_FIELD(in.pushType, "jiguang-ios");
                     return job(ThreadTypeAPPNotificationBind, in, c);
                 },
                 R"({"POST /tevlora_clound_push/push/clients": {"status": 200, "body": ""}})",
                 {{"https", "POST", "/tevlora_clound_push/push/clients", "push.tev.test", capitalTokenHeader(),
                   R"({"cid":"chan-1","type":"jiguang-ios","cid_type":2})"}},
                 resultOk(33)});
    // The channel id becomes a path segment, so its reserved characters have to be encoded: "/"
    // turns into %2F and "?" into %3F. Sent raw, "chan/1?x" would be read as two segments and a
    // query. An empty 204 is success for the unbind, though not for the bind.
    v.push_back({"push channel unbind (empty 204), channel id percent-encoded",
                 [](const cloudServiceInfo_t& c) {
                     clientAppUnBindChannelldIn_t in{};
                     in.daemonSN = 34;
                     TEV_COPY_FIELD(in.appID, kAppID);
                     TEV_COPY_FIELD(in.token, kToken);
                     TEV_COPY_FIELD(in.channelID, "chan/1?x");
                     return job(ThreadTypeAPPNotificationUnbind, in, c);
                 },
                 R"({"DELETE /tevlora_clound_push/push/clients/chan%2F1%3Fx": {"status": 204, "body": ""}})",
                 {{"https", "DELETE", "/tevlora_clound_push/push/clients/chan%2F1%3Fx", "push.tev.test",
                   capitalTokenHeader(), ""}},
                 resultOk(34)});
    // The did is part of the path and the two texts are the body. The quote in the remark crosses
    // JSON twice, escaped in the request and unescaped from the answer, and must come out as the
    // same four characters with one quote in the output.
    v.push_back({"device information, both flags",
                 [](const cloudServiceInfo_t& c) {
                     updateDeviceInfoIn_t in{};
                     in.daemonSN = 35;
                     in.isRemark = 1;
                     in.isAlias = 1;
                     TEV_COPY_FIELD(in.appID, kAppID);
                     TEV_COPY_FIELD(in.token, kToken);
                     TEV_COPY_FIELD(in.did, "did-1");
                     TEV_COPY_FIELD(in.remark, "r\"2");
                     TEV_COPY_FIELD(in.alias, "a2");
                     return job(ThreadTypeUpdateDeviceInfo, in, c);
                 },
                 R"({"PUT /app/bindings/did-1": {"status": 200, "body": "{\"remark\":\"r\\\"2\",\"dev_alias\":\"a2\"}"}})",
                 {{"https", "PUT", "/app/bindings/did-1", api, tokenHeader(), R"({"remark":"r\"2","dev_alias":"a2"})"}},
                 [](const threadShareBuf_t* b) {
                     auto* o = outOf<updateDeviceInfoOut_t>(b);
                     EXPECT_EQ(o->errorCode, 0);
                     EXPECT_STREQ(o->token, kToken);
                     EXPECT_STREQ(o->did, "did-1");
                     EXPECT_STREQ(o->remark, "r\"2");
                     EXPECT_STREQ(o->alias, "a2");
                 }});
    // Without flags there is nothing to change, yet the request is still sent, and its body is
    // empty, not "{}". The answer "{}" counts as success, since it holds no error_code.
    v.push_back({"device information, neither flag: empty body",
                 [](const cloudServiceInfo_t& c) {
                     updateDeviceInfoIn_t in{};
                     in.daemonSN = 35;
                     TEV_COPY_FIELD(in.appID, kAppID);
                     TEV_COPY_FIELD(in.token, kToken);
                     TEV_COPY_FIELD(in.did, "did-1");
                     return job(ThreadTypeUpdateDeviceInfo, in, c);
                 },
                 R"({"PUT /app/bindings/did-1": {"status": 200, "body": "{}"}})",
                 {{"https", "PUT", "/app/bindings/did-1", api, tokenHeader(), ""}},
                 [](const threadShareBuf_t* b) { EXPECT_EQ(outOf<updateDeviceInfoOut_t>(b)->errorCode, 0); }});
    return v;
}

}  // namespace

// Takes each case through the whole path: set the answers, note the request count, run the worker,
// wait until the cloud has recorded the requests, then compare them and the output record.
TEST_F(CloudCallsTest, EveryCallSendsItsRequestByteForByteOverTheRightChannel) {
    for (const CallCase& c : callCases()) {
        SCOPED_TRACE(c.name);
        cloud_->setRoutes(c.routes);
        // Taken right before the job runs, so that requests of earlier cases are left out of the
        // comparison.
        const std::size_t before = cloud_->requests().size();
        threadShareBuf_t* buf = c.make(cloudInfo());
        runJob(buf);
        // The worker can be done before the fake cloud's list shows the request, so the test waits
        // for the expected count before it reads the list.
        ASSERT_TRUE(cloud_->waitForRequests(before + c.requests.size()));
        std::vector<RecordedRequest> got = since(before);
        // An exact count, since waiting only proves that enough requests came. It also guards the
        // loop below, which uses the same index for both lists.
        ASSERT_EQ(got.size(), c.requests.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            const Expect& e = c.requests[i];
            EXPECT_EQ(got[i].scheme, e.scheme);
            EXPECT_EQ(got[i].method, e.method);
            EXPECT_EQ(got[i].path, e.path);
            // The length is worked out from the expected body, so a wrong Content-Length shows up
            // here even when the body itself is right.
            EXPECT_EQ(got[i].head, head(e.method, e.path, e.host, e.extra, e.body.size()));
            EXPECT_EQ(got[i].body, e.body);
        }
        // The check functions read through outBuf without testing it, so a job that ended without
        // output has to stop the test here.
        ASSERT_NE(buf->outBuf, nullptr);
        c.check(buf);
        // Comes last because the check reads from the record that the buffer holds.
        TevWifiSDKFreeThreadShareBuf(buf);
    }
}

// Kept out of the table because its head is not known beforehand: it contains the time of sending.
// The test reads the timestamp from the recorded request, computes the signature over it, and only
// then builds the expected head.
TEST_F(CloudCallsTest, MacBindingIsSignedWithTheTimestampItSends) {
    cloud_->setRoutes(R"({"POST /app/bind_mac": {"status": 200, "body": "{\"did\":\"did-9\",\"mac\":\"aabbccddeeff\",\"product_key\":\"pk-1\",\"passcode\":\"pc-listed-5656\",\"host\":\"m2m.tev.test\",\"port\":8883,\"is_online\":true}"}})");
    remoteBindDeviceIn_t in{};
    in.daemonSN = 31;
    TEV_COPY_FIELD(in.appID, kAppID);
    TEV_COPY_FIELD(in.token, kToken);
    TEV_COPY_FIELD(in.uid, kUid);
    TEV_COPY_FIELD(in.mac, "aabbccddeeff");
    TEV_COPY_FIELD(in.productKey, "pk-1");
    TEV_COPY_FIELD(in.productSecret, "prod-sec-3344");
    const std::size_t before = cloud_->requests().size();
    threadShareBuf_t* buf = job(ThreadTypeBindDeviceByMAC, in, cloudInfo());
    runJob(buf);
    ASSERT_TRUE(cloud_->waitForRequests(before + 1));
    RecordedRequest r = since(before).at(0);
    EXPECT_EQ(r.scheme, "https");
    const std::string marker = "X-Tevlora-Timestamp:";
    // Finds the value between the marker and the next CRLF. The marker is 20 characters long, so a
    // header starting at offset 200 whose line ends at 230 gives the 10 characters from 220 on.
    // Searching for the line end from the header's own position avoids hitting the end of an
    // earlier line.
    std::size_t at = r.head.find(marker);
    ASSERT_NE(at, std::string::npos);
    std::string ts = r.head.substr(at + marker.size(), r.head.find("\r\n", at) - at - marker.size());
    ASSERT_FALSE(ts.empty());
    // This call writes its headers without a blank after the colon, unlike those from jsonHeaders,
    // so the lines are spelled out here. The signature is the MD5 of the product secret followed
    // by the timestamp; using the timestamp that was sent proves that both come from the same
    // reading of the clock.
    const std::string extra = std::string("Content-Type:application/json\r\nX-Tevlora-Application-Id:") + kAppID +
                              "\r\nX-Tevlora-User-token:" + kToken + "\r\nX-Tevlora-Timestamp:" + ts +
                              "\r\nX-Tevlora-Signature:" + md5Hex("prod-sec-3344" + ts) + "\r\n";
    const std::string body = R"({"product_key":"pk-1","mac":"aabbccddeeff"})";
    EXPECT_EQ(r.head, head("POST", "/app/bind_mac", "openapi.tev.test", extra, body.size()));
    EXPECT_EQ(r.body, body);
    auto* o = outOf<remoteBindDeviceOut_t>(buf);
    EXPECT_EQ(o->errorCode, 0);
    EXPECT_EQ(o->daemonSN, 31u);
    EXPECT_STREQ(o->appID, kAppID);
    EXPECT_STREQ(o->token, kToken);
    EXPECT_STREQ(o->uid, kUid);
    // The bound device hangs off the output by pointer, so it must be there before its fields are
    // read. Freeing the share buffer is all the test does to release it.
    ASSERT_NE(o->device, nullptr);
    EXPECT_STREQ(o->device->did, "did-9");
    EXPECT_EQ(o->device->port, 8883);
    EXPECT_EQ(o->device->is_online, 1);
    TevWifiSDKFreeThreadShareBuf(buf);
}

namespace {
// Standard Base64, needed because a raw answer holds line breaks, quotes and broken framing that
// would otherwise have to be escaped in the route table. Three bytes become four characters: "Man"
// gives "TWFu", "Ma" gives "TWE=" and "M" gives "TQ==". An empty input gives an empty text.
std::string b64(const std::string& s) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size and not i < size - 2: the size is unsigned, so the subtraction would
    // wrap to a huge number for inputs shorter than two bytes.
    for (; i + 2 < s.size(); i += 3) {
        // The casts keep bytes from 0x80 up from being widened as negative numbers, which would
        // set the high bits of v. With them v stays within 24 bits, so v >> 18 is at most 63 and
        // needs no mask.
        unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
    }
    // At most two bytes are left over. One byte fills two characters and needs two padding signs,
    // two bytes fill three and need one; a length divisible by three takes neither branch.
    if (i + 1 == s.size()) {
        unsigned v = (unsigned char)s[i] << 16;
        out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == s.size()) {
        unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
    }
    return out;
}

// Builds a route table with a single entry. The body goes through cJSON, so quotes and backslashes
// in it are escaped, and the cloud gets back the exact text. The body is passed as a C string, so
// it ends at the first NUL. The result is one object without blanks, and the token test relies on
// that when it joins two of them.
std::string route(const std::string& key, int status, const std::string& body) {
    cJSON* root = cJSON_CreateObject();
    cJSON* r = cJSON_AddObjectToObject(root, key.c_str());
    cJSON_AddNumberToObject(r, "status", status);
    cJSON_AddStringToObject(r, "body", body.c_str());
    char* text = cJSON_PrintUnformatted(root);
    // The printed text is a separate allocation from the tree. It is copied first, and then both
    // are released, each with its own function.
    std::string out = text;
    cJSON_free(text);
    cJSON_Delete(root);
    return out;
}

// Lets a test dictate the answer down to the byte, including framing that a correct server would
// not send, such as a length that does not match the body. The key is pasted in unescaped, so it
// must hold no quote or backslash; the Base64 characters need no escaping.
std::string rawRoute(const std::string& key, const std::string& wire) {
    return "{\"" + key + "\": {\"raw_b64\": \"" + b64(wire) + "\"}}";
}
}  // namespace

// Calls the HTTP functions directly, without a job, to pin how status, body and framing turn into
// an error code. The small functions at the top hide the different signatures and output records:
// each calls with fixed valid arguments, stores the message and returns the code, so the table can
// treat them alike.
TEST_F(CloudCallsTest, AnswerHandling) {
    const cloudServiceInfo_t c = cloudInfo();
    struct Case {
        const char* name;
        std::string routes;
        std::function<int(std::string* message)> call;
        int code;
        std::string message;
    };
    // The record starts zeroed, so a code other than 0 can only have been written by the call. The
    // other adapters follow the same pattern.
    auto login = [&](std::string* m) {
        userRegisterAndLoginOut_t o{};
        TevWifiSDKHttpUserLogin(&c, &o, kAppID, "u", "pw-secret-a1", "en");
        *m = o.errorMessage;
        return o.errorCode;
    };
    auto resetEmail = [&](std::string* m) {
        openAPIResultOut_t o{};
        TevWifiSDKHttpResetPasswordOfEmail(&c, &o, kAppID, "a.b@example.com");
        *m = o.errorMessage;
        return o.errorCode;
    };
    auto qr = [&](std::string* m) {
        openAPIResultOut_t o{};
        TevWifiSDKHttpBindDeviceByQRContent(&c, &o, kAppID, kToken, "qr");
        *m = o.errorMessage;
        return o.errorCode;
    };
    auto bind = [&](std::string* m) {
        bindDeviceOut_t o{};
        TevWifiSDKHttpBindDevice(&c, &o, kAppID, kToken, "did-1", "passcode-7788", 0, "", 0, "");
        *m = o.errorMessage;
        return o.errorCode;
    };
    auto unbind = [&](std::string* m) {
        unBindDeviceOut_t o{};
        TevWifiSDKHttpUnBindDevice(&c, &o, kAppID, kToken, "did-1");
        *m = o.errorMessage;
        return o.errorCode;
    };
    // A device list is owned by the caller and is released here. On failure the list must be null,
    // so a caller that stops at the error code leaks nothing.
    auto bound = [&](std::string* m) {
        boundDeviceListOut_t o{};
        TevWifiSDKHttpGetAllBoundDevicesFromIndex(&c, &o, kAppID, kToken, 10000, 0, 0);
        *m = o.errorMessage;
        int code = o.errorCode;
        EXPECT_EQ(code != 0 ? o.deviceList : nullptr, nullptr);  // never a partial list with a failure
        TevWifiSDKFreeBoundDeviceList(o.deviceList);
        return code;
    };
    // Reads the additionalInfo fields of the record, not errorCode and errorMessage, because this
    // call reports only there. Its message can be a whole JSON object passed on as text.
    auto additional = [&](std::string* m) {
        changeUserInfoOut_t o{};
        TevWifiSDKHttpUpdataUserAdditionalInfo(&c, &o, kAppID, kToken, "{\"name\":\"n\"}");
        *m = o.additionalInfoErrorMessage;
        return o.additionalInfoErrorCode;
    };
    auto transPhone = [&](std::string* m) {
        anonymousUsersTransOut_t o{};
        TevWifiSDKHttpAnonymousTransToPhoneUser(&c, &o, kAppID, kToken, "138", "pw-secret-b2", "sms-code-8812");
        *m = o.errorMessage;
        return o.errorCode;
    };
    auto pushBind = [&](std::string* m) {
        openAPIResultOut_t o{};
        TevWifiSDKHttpClientAppBindChannelID(&c, &o, kAppID, kToken, "chan-1", "", "baidu-ios");
        *m = o.errorMessage;
        return o.errorCode;
    };
    auto captcha = [&](std::string* m) {
        openAPIResultOut_t o{};
        TevWifiSDKHttpPhoneVerifyCaptchaCode(&c, &o, kAppID, "apptok-4431", "cap", "captcha-6612", "138", "en");
        *m = o.errorMessage;
        return o.errorCode;
    };
    // The chunk says 5 bytes, and exactly 5 follow, so its data is complete; what is missing is
    // the end of the chunk and the final empty chunk. The call must still treat the answer as cut
    // off and not take those 5 bytes as the body.
    const std::string chunkedCut = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"a\":";
    // Similar defects give different codes depending on the call: an unreadable success answer is
    // 8096 for the login, 8100 for the bind and 8099 for the change to a phone user. A change to
    // shared parsing has to keep these apart. Chunk sizes are hexadecimal, so the "e" in the bound
    // list case is 14, the full length of its JSON text.
    const Case cases[] = {
        {"error answer with a number", route("POST /app/login", 400,
                                             R"({"error_code":9020,"error_message":"password wrong","detail_message":"d"})"),
         login, 9020, "password wrong"},
        {"error answer with a decimal text", route("POST /app/bind_latest", 400, R"({"error_code":"9081","error_message":"qr"})"),
         qr, 9081, "qr"},
        {"error answer that does not parse", route("POST /app/login", 500, "error_code oops"), login, 8096, ""},
        {"success answer that does not parse", route("POST /app/login", 200, "not json"), login, 8096, ""},
        {"uid without token", route("POST /app/login", 200, R"({"uid":"u1"})"), login, 8099, ""},
        {"reset: empty 200 is success", route("POST /app/reset_password", 200, ""), resetEmail, 0, ""},
        {"reset: empty 400 is 8097", route("POST /app/reset_password", 400, ""), resetEmail, 8097, ""},
        {"reset: a body without error_code is success", route("POST /app/reset_password", 200, "{}"), resetEmail, 0, ""},
        {"reset: 200 with an over-long Content-Length is no success",
         rawRoute("POST /app/reset_password", "HTTP/1.1 200 OK\r\nContent-Length: 99999999\r\n\r\n"), resetEmail, 8097,
         ""},
        {"reset: a chunked answer cut short is no success", rawRoute("POST /app/reset_password", chunkedCut), resetEmail,
         8046, ""},
        {"reset: a chunk over the bound", rawRoute("POST /app/reset_password",
                                                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFF\r\n"),
         resetEmail, 8097, ""},
        {"QR: empty 200 is success", route("POST /app/bind_latest", 200, ""), qr, 0, ""},
        {"QR: empty 201 is the created binding", route("POST /app/bind_latest", 201, ""), qr, 201, ""},
        {"QR: empty 500 is 8097", route("POST /app/bind_latest", 500, ""), qr, 8097, ""},
        {"push bind: empty 200 is success", route("POST /tevlora_clound_push/push/clients", 200, ""), pushBind, 0, ""},
        {"push bind: empty 204 is not", route("POST /tevlora_clound_push/push/clients", 204, ""), pushBind, 8097, ""},
        {"captcha: empty 201 is success", route("POST /app/verify/codes", 201, ""), captcha, 0, ""},
        {"bind: did in success", route("POST /app/bindings", 200, R"({"success":["did-1"],"failed":[]})"), bind, 0, ""},
        {"bind: did in failed", route("POST /app/bindings", 200, R"({"success":[],"failed":["did-1"]})"), bind, 8039, ""},
        {"bind: only another did", route("POST /app/bindings", 200, R"({"success":["did-2"],"failed":[]})"), bind, 8100,
         ""},
        {"bind: answer that does not parse", route("POST /app/bindings", 200, "[oops"), bind, 8100, ""},
        {"unbind: did in failed", route("DELETE /app/bindings", 200, R"({"success":[],"failed":["did-1"]})"), unbind,
         8040, ""},
        {"bound list without devices", route("GET /app/bindings", 200, R"({"x":1})"), bound, 8096, ""},
        // A chunked answer whose last chunk never came is a failed exchange, not the chunks
        // read so far (a deliberate choice: they may be any part of the answer).
        {"bound list: chunked answer closed before its last chunk",
         rawRoute("GET /app/bindings", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                       "e\r\n{\"devices\":[]}\r\n"),
         bound, 8046, ""},
        {"bound list cut short is no partial success",
         rawRoute("GET /app/bindings", "HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n{\"devices\":[{\"did\":\"d1\"},"),
         bound, 8046, ""},
        {"additional information: error message object",
         route("PUT /app/users", 400, R"({"error_code":9015,"error_message":{"name":"too long"}})"), additional, 9015,
         R"({"name":"too long"})"},
        {"additional information without updatedAt", route("PUT /app/users", 200, "{}"), additional, 8096, ""},
        {"anonymous to phone: unparsable success is 8099", route("PUT /app/users", 200, "garbage"), transPhone, 8099,
         ""},
        {"anonymous to phone: no updatedAt is 8006", route("PUT /app/users", 200, "{}"), transPhone, 8006, ""},
    };
    // Code and message are both compared in every row, so a success that leaves a message behind
    // fails as well.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        cloud_->setRoutes(k.routes);
        std::string message;
        EXPECT_EQ(k.call(&message), k.code);
        EXPECT_EQ(message, k.message);
    }
    // The detail goes to the log, never to the client's record.
    EXPECT_NE(allLogText().find("Http detail_message: d"), std::string::npos);
}

// The result field mixes three sources, and each is covered: the HTTP status for 200 and 304, the
// cloud's own error code when the body has one, and a local code otherwise. A document with an
// error code is kept as text, whereas a plain 503 leaves no text at all.
TEST_F(CloudCallsTest, ProductFileAnswers) {
    const cloudServiceInfo_t c = cloudInfo();
    struct Case {
        const char* name;
        std::string routes;
        const char* eTag;
        int result;
        const char* text;  // nullptr: no text kept
        const char* storedETag;
    } cases[] = {
        {"304 without a body", route("GET /v2/datapoint", 304, ""), "\"e1\"", 304, nullptr, ""},
        {"200 without an ETag", route("GET /v2/datapoint", 200, "{\"a\":1}"), "", 200, "{\"a\":1}", ""},
        {"error document", route("GET /v2/datapoint", 404, R"({"error_code":9100,"error_message":"no product"})"), "",
         9100, R"({"error_code":9100,"error_message":"no product"})", ""},
        {"error document with a decimal text", route("GET /v2/datapoint", 404, R"({"error_code":"9101"})"), "", 9101,
         R"({"error_code":"9101"})", ""},
        {"other status without an error code", route("GET /v2/datapoint", 503, "busy"), "", 8202, nullptr, ""},
        {"empty 200", route("GET /v2/datapoint", 200, ""), "", 8097, nullptr, ""},
        // Refused at the answer cap before a byte of the body is read or kept.
        {"a size one past the cap", rawRoute("GET /v2/datapoint", "HTTP/1.1 200 OK\r\nContent-Length: " +
                                                                   std::to_string(kTevHttpMaxBody + 1) + "\r\n\r\n{"),
         "", 8097, nullptr, ""},
        {"an absurd size", rawRoute("GET /v2/datapoint", "HTTP/1.1 200 OK\r\nContent-Length: 999999999999\r\n\r\n{"),
         "", 8097, nullptr, ""},
        {"an absurd chunk", rawRoute("GET /v2/datapoint", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                                          "7FFFFFFF\r\n{"),
         "", 8097, nullptr, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        cloud_->setRoutes(k.routes);
        const std::size_t before = cloud_->requests().size();
        updateDeviceConfigFileOut_t o{};
        TevWifiSDKHttpUpdateDeviceDatapointInfo(&c, &o, "pk-1", k.eTag);
        EXPECT_EQ(o.result, k.result);
        // A null text and an empty one are different outcomes, so the null case is tested by
        // pointer. The assertion in the other branch keeps the string comparison from reading
        // through null.
        if (k.text == nullptr) {
            EXPECT_EQ(o.jsonStr, nullptr);
        } else {
            ASSERT_NE(o.jsonStr, nullptr);
            EXPECT_STREQ(o.jsonStr, k.text);
        }
        EXPECT_STREQ(o.ETag, k.storedETag);
        // The text is allocated by the call and belongs to the caller. Freeing works for the rows
        // without text as well, since free accepts a null pointer.
        std::free(o.jsonStr);
        ASSERT_TRUE(cloud_->waitForRequests(before + 1));
        const std::string h = since(before).at(0).head;
        // Compares two truth values: the header must be there exactly when an ETag was given. The
        // row with an ETag expects it, and the rows with an empty one expect no such header, not
        // even an empty line of it.
        EXPECT_EQ(h.find("If-None-Match") != std::string::npos, k.eTag[0] != '\0');
    }
    updateDeviceConfigFileOut_t none{};
    TevWifiSDKHttpUpdateDeviceDatapointInfo(&c, &none, "", "");
    EXPECT_EQ(none.result, 0);  // no product key: nothing asked, result left 0
}

// A revalidation answered "not modified" is the normal answer to If-None-Match: no line of
// the exchange is an error.
TEST_F(CloudCallsTest, ARevalidationAnswered304LogsNoError) {
    cloud_->setRoutes(route("GET /v2/datapoint", 304, ""));
    updateDeviceConfigFileIn_t in{};
    TEV_COPY_FIELD(in.ETag, "\"e1\"");
    TEV_COPY_FIELD(in.productKey, "pk-1");
    threadShareBuf_t* buf = job(ThreadTypeUpdateConfigFile, in, cloudInfo());
    // Goes through the whole job and not just the HTTP function, so that the lines the worker
    // itself logs are checked too.
    runJob(buf);
    EXPECT_EQ(outOf<updateDeviceConfigFileOut_t>(buf)->result, 304);
    TevWifiSDKFreeThreadShareBuf(buf);
    const std::string all = allLogText();
    // Without this the loop below would also pass on an empty log, and the test would prove
    // nothing.
    ASSERT_NE(all.find("HTTP/1.1 304"), std::string::npos);  // the answer was logged
    std::istringstream lines(all);
    for (std::string line; std::getline(lines, line);) EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
}

// Each refused call ends in 8006 before anything is sent. They cover an empty password, a
// malformed address, line breaks in a token and in an ETag, a zero limit, a blank in a path, and a
// bare line feed inside a header block. The login route would answer, so a request that slipped
// through would succeed and be counted.
TEST_F(CloudCallsTest, ArgumentAndHeaderChecksRefuseWithoutARequest) {
    const cloudServiceInfo_t c = cloudInfo();
    cloud_->setRoutes(route("POST /app/login", 200, R"({"uid":"u","token":"t"})"));
    const std::size_t before = cloud_->requests().size();
    userRegisterAndLoginOut_t login{};
    TevWifiSDKHttpUserLogin(&c, &login, kAppID, "u", "", "en");
    EXPECT_EQ(login.errorCode, 8006);
    openAPIResultOut_t reset{};
    TevWifiSDKHttpResetPasswordOfEmail(&c, &reset, kAppID, "a@.bc");
    EXPECT_EQ(reset.errorCode, 8006);
    getUserInfoOut_t info{};
    // A line break inside the token would end its header line and let the rest pass as a header of
    // its own. The value is refused as a whole and not cut at the break.
    TevWifiSDKHttpGetUserInfo(&c, &info, kAppID, "tok\r\nX-Evil: 1");
    EXPECT_EQ(info.errorCode, 8006);
    updateDeviceConfigFileOut_t file{};
    TevWifiSDKHttpUpdateDeviceDatapointInfo(&c, &file, "pk-1", "\"e\"\r\nX-Evil: 1");
    EXPECT_EQ(file.result, 8006);
    boundDeviceListOut_t list{};
    TevWifiSDKHttpGetAllBoundDevicesFromIndex(&c, &list, kAppID, kToken, 0, 0, 0);
    EXPECT_EQ(list.errorCode, 8006);
    // The code starts at 0, which would mean success, so the 8006 checked below must have been
    // written by the call itself.
    int status = -1, length = -1, code = 0;
    // A blank separates the parts of a request line, so "/a b" would be read as the path "/a"
    // followed by a wrong protocol field.
    EXPECT_EQ(TevWifiSDKHttpsRequest("openapi.tev.test", cloud_->httpsPort(), 5, TEV_HTTP_GET, "/a b", nullptr, nullptr,
                                     &status, &length, &code),
              nullptr);
    EXPECT_EQ(code, 8006);
    // The header block may contain CRLF at the ends of its lines, since that is how callers pass
    // several headers; it is the single line feed between X and Y that makes this one invalid.
    EXPECT_EQ(TevWifiSDKHttpsRequest("openapi.tev.test", cloud_->httpsPort(), 5, TEV_HTTP_GET, "/a", "X: 1\nY: 2\r\n",
                                     nullptr, &status, &length, &code),
              nullptr);
    EXPECT_EQ(code, 8006);
    // A request that does go through shows that none of the refused ones reached the cloud.
    userRegisterAndLoginOut_t ok{};
    TevWifiSDKHttpUserLogin(&c, &ok, kAppID, "u", "pw-secret-a1", "en");
    EXPECT_EQ(ok.errorCode, 0);
    ASSERT_TRUE(cloud_->waitForRequests(before + 1));
    // The last request goes out after all the refused ones, so exactly one new entry means that
    // none of them was sent before it.
    EXPECT_EQ(since(before).size(), 1u);
}

TEST_F(CloudCallsTest, EmailAddressRules) {
    const struct {
        const char* text;
        int ok;
    } cases[] = {{"a@b.cd", 1},        {"ab@c.d", 0},  {"a@.bcd", 0},       {"@ab.cd", 0},      {"a@b@c.de", 0},
                 {"a b@c.de", 0},      {"a@bc.de", 1}, {"x_y-z.w@ex.com", 1}, {"a@b.c", 0},     {nullptr, 0},
                 {"a@bcdefg", 0},      {"a+b@c.de", 0}};
    for (const auto& c : cases) EXPECT_EQ(isEmail(c.text), c.ok) << (c.text ? c.text : "(null)");
}

// The second route exists and would answer, so the missing second request is the client's own
// decision. An empty token counts as none: going on would send a header without a value.
TEST_F(CloudCallsTest, RequestTokenWithoutATokenEndsTheCall) {
    const cloudServiceInfo_t c = cloudInfo();
    cloud_->setRoutes(R"({"POST /app/request_token": {"status": 200, "body": "{\"token\":\"\"}"},
                          "GET /app/verify/codes": {"status": 200, "body": "{}"}})");
    const std::size_t before = cloud_->requests().size();
    getImageVerifyCodeOut_t o{};
    TevWifiSDKHttpImageVerifyCode(&c, &o, kAppID, "app-secret-5521");
    EXPECT_EQ(o.errorCode, 8099);
    ASSERT_TRUE(cloud_->waitForRequests(before + 1));
    std::vector<RecordedRequest> got = since(before);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, "/app/request_token");
}

// A token is taken whole or not at all: one longer than its field, or holding a NUL, would be
// cut into a token that never works, so it is refused like a missing one.
TEST_F(CloudCallsTest, SignInTokenThatDoesNotFitItsFieldIsRefused) {
    const cloudServiceInfo_t c = cloudInfo();
    // The longest value that the cases accept; one character more is refused. The two rows on
    // either side of this limit pin the field's size, with its terminating NUL, from both
    // directions.
    const std::string fits(32, 't');
    const struct {
        const char* name;
        std::string tokenJson;  // the "token" value as the cloud writes it
        int code;
        std::string kept;
    } cases[] = {
        {"32 characters", "\"" + fits + "\"", 0, fits},
        {"33 characters", "\"" + fits + "x\"", 8099, ""},
        {"100000 characters", "\"" + std::string(100000, 'L') + "\"", 8099, ""},
        {"a NUL inside", "\"abc\\u0000def\"", 8099, ""},
        {"a NUL at the start", "\"\\u0000abc\"", 8099, ""},
        {"an escaped backslash before u0000 is no NUL", "\"ab\\\\u0000\"", 0, "ab\\u0000"},
        {"a number", "12345", 8099, ""},
        {"empty", "\"\"", 8099, ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // The token is pasted in as JSON source so that its escapes reach the client as written.
        // Building this text through cJSON would escape the backslashes again, and the client
        // would see no NUL. The route function then wraps the whole answer once more, and the fake
        // cloud undoes that layer.
        const std::string answer = "{\"uid\":\"u-1\",\"token\":" + k.tokenJson + ",\"expire_at\":1}";
        cloud_->setRoutes(route("POST /app/login", 200, answer));
        userRegisterAndLoginOut_t o{};
        TevWifiSDKHttpUserLogin(&c, &o, kAppID, "u", "pw-secret-a1", "en");
        EXPECT_EQ(o.errorCode, k.code);
        // Only an accepted token is compared; for the refused ones the code is what counts.
        if (k.code == 0) {
            EXPECT_EQ(std::string(o.token), k.kept);
        }
        // The application token of request_token follows the same rule.
        std::string tokenRoute = route("POST /app/request_token", 200, "{\"token\":" + k.tokenJson + "}");
        std::string codesRoute = route("GET /app/verify/codes", 200, "{\"captcha_id\":\"c\"}");
        // Joins two one-entry tables into one by dropping the closing brace of the first and the
        // opening brace of the second: {"A":1} and {"B":2} become {"A":1,"B":2}. Both routes must
        // be set at once, because an accepted token leads straight on to the second request.
        cloud_->setRoutes(tokenRoute.substr(0, tokenRoute.size() - 1) + "," + codesRoute.substr(1));
        getImageVerifyCodeOut_t img{};
        TevWifiSDKHttpImageVerifyCode(&c, &img, kAppID, "app-secret-5521");
        EXPECT_EQ(img.errorCode, k.code);
    }
}

// Checks the two halves of certificate verification separately: first a trusted certificate under
// a name it was not issued for, then the right name with a CA that did not sign it. Both end in
// 8048, and the route is set so that a connection let through would succeed.
TEST_F(CloudCallsTest, TlsToAWrongNameOrAnUntrustedCertificateFails) {
    cloud_->setRoutes(route("GET /app/users", 200, R"({"uid":"u"})"));
    cloudServiceInfo_t c = cloudInfo();
    getUserInfoOut_t o{};
    std::snprintf(c.openAPIDomain, sizeof(c.openAPIDomain), "wrong-name.tev.test");
    TevWifiSDKHttpGetUserInfo(&c, &o, kAppID, kToken);
    EXPECT_EQ(o.errorCode, 8048);
    // Puts the correct name back, so that the next failure can come only from the CA file.
    c = cloudInfo();
    // This setting is process-wide and stays in force for the push call below; it is set back
    // before the test ends.
    TevDaemonSettingsSetCAFile(tev::test::testPki().otherCaFile);
    getUserInfoOut_t o2{};
    TevWifiSDKHttpGetUserInfo(&c, &o2, kAppID, kToken);
    EXPECT_EQ(o2.errorCode, 8048);
    // Nor does a push call fall back to the clear.
    openAPIResultOut_t push{};
    // The plain push port is open and listed in the cloud record, so a fallback would find a
    // server there. The check at the end looks for this call's path among all requests; the unbind
    // case of the table uses another channel id, so it cannot be mistaken for this one.
    TevWifiSDKHttpClientAppUnBindChannelID(&c, &push, kAppID, kToken, "chan-1");
    EXPECT_EQ(push.errorCode, 8048);
    TevDaemonSettingsSetCAFile(tev::test::testPki().caFile);
    for (const RecordedRequest& r : cloud_->requests()) EXPECT_NE(r.path, "/tevlora_clound_push/push/clients/chan-1");
}

namespace {
// Finds a port on which nobody listens. The zeroed address has port 0, which makes the kernel pick
// a free one at bind; getsockname reads it back, and the socket is closed without ever listening,
// so a connect to it is refused. The port is stored in network order and converted on return.
int closedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}
}  // namespace

// Tells the three ways a connection can fail apart by code, once in the clear and once over TLS,
// since both channels must report them alike. Only the time-out starts a ping: with a refusal the
// host has answered, and without an address there is none to try.
TEST_F(CloudCallsTest, ConnectFailures) {
    struct Case {
        const char* name;
        const char* host;
        int port;
        int code;
        int probes;
    } cases[] = {
        {"refused", "127.0.0.1", closedPort(), 8045, 0},
        // Nothing answers behind the namespace's default route: the SYN goes unanswered.
        {"time-out", "192.168.77.1", 80, 8044, 1},
        {"name not resolved", "bad!host", 80, 8041, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool tls : {false, true}) {
            // The counter runs on for the whole process, so the test compares the difference and
            // not the value itself.
            const int before = TevWifiSDKPingStartCount();
            int status = -1, length = -1, code = 0;
            // The timeout argument is 1, which keeps the unanswered case short. The plain variant
            // takes one more pointer in front of the code, passed as null here, so the two
            // argument lists are not interchangeable.
            char* body = tls ? TevWifiSDKHttpsRequest(c.host, c.port, 1, TEV_HTTP_GET, "/", nullptr, nullptr, &status,
                                                      &length, &code)
                             : TevWifiSDKHttpRequest(c.host, c.port, 1, TEV_HTTP_GET, "/", nullptr, nullptr, &status,
                                                     &length, nullptr, &code);
            EXPECT_EQ(body, nullptr);
            EXPECT_EQ(code, c.code);
            // Started at -1, so a 0 shows that the call resets the status even when no answer ever
            // came.
            EXPECT_EQ(status, 0);
            EXPECT_EQ(TevWifiSDKPingStartCount() - before, c.probes);
        }
    }
}

// Runs every case of the table plus the MAC binding and an error answer into one log directory,
// then searches all of it for every planted secret. It looks at the log only; what the calls send
// and return is checked elsewhere.
TEST_F(CloudCallsTest, NoSecretReachesTheLogOfARunMakingEveryCall) {
    for (const CallCase& c : callCases()) {
        cloud_->setRoutes(c.routes);
        threadShareBuf_t* buf = c.make(cloudInfo());
        runJob(buf);
        TevWifiSDKFreeThreadShareBuf(buf);
    }
    remoteBindDeviceIn_t in{};
    TEV_COPY_FIELD(in.appID, kAppID);
    TEV_COPY_FIELD(in.token, kToken);
    TEV_COPY_FIELD(in.mac, "aabbccddeeff");
    TEV_COPY_FIELD(in.productKey, "pk-1");
    TEV_COPY_FIELD(in.productSecret, "prod-sec-3344");
    cloud_->setRoutes(R"({"POST /app/bind_mac": {"status": 200, "body": "{\"did\":\"d\",\"passcode\":\"pc-listed-5656\"}"}})");
    const std::size_t before = cloud_->requests().size();
    threadShareBuf_t* buf = job(ThreadTypeBindDeviceByMAC, in, cloudInfo());
    runJob(buf);
    TevWifiSDKFreeThreadShareBuf(buf);
    ASSERT_TRUE(cloud_->waitForRequests(before + 1));
    const std::string macHead = since(before).at(0).head;
    std::size_t at = macHead.find("X-Tevlora-Signature:");
    ASSERT_NE(at, std::string::npos);
    // The marker is 20 characters long and an MD5 in hexadecimal is 32, so this cuts out just the
    // signature. It has to be taken from the recorded request because it changes with the
    // timestamp.
    const std::string signature = macHead.substr(at + 20, 32);
    // Error answers carry their texts into the log; none of them holds a secret either.
    userRegisterAndLoginOut_t o{};
    // An error answer that also holds a token, to show that masking does not depend on the answer
    // being a success.
    cloud_->setRoutes(route("POST /app/login", 400, R"({"error_code":9020,"error_message":"m","token":"answer-tok-1212"})"));
    const cloudServiceInfo_t c = cloudInfo();
    TevWifiSDKHttpUserLogin(&c, &o, kAppID, "u", "pw-secret-a1", "en");

    const std::string all = allLogText();
    // A log without any answers would pass the search below without proving anything, so their
    // presence is required first.
    ASSERT_NE(all.find("Recieve Data"), std::string::npos);  // the answers were logged
    // Adds the two digests to the fixed list. They are derived from secrets and are sent as proof
    // of identity, so they must stay out of the log just like the secrets themselves.
    std::vector<std::string> secrets = kSecrets;
    secrets.push_back(signature);
    secrets.push_back(md5Hex(std::string(kAppID) + "app-secret-5521"));
    for (const std::string& s : secrets) EXPECT_EQ(all.find(s), std::string::npos) << s;
}

// The answers as received are logged, over TLS and in the clear, with their tokens masked in
// the body and in the head.
TEST_F(CloudCallsTest, AnswersAreLoggedAsReceivedWithTheirSecretsMasked) {
    const cloudServiceInfo_t c = cloudInfo();
    const std::string body = R"({"uid":"u-1","token":"planted-tok-6161","expire_at":1})";
    // Written as a raw answer because the test needs a token in the answer's head as well as in
    // its body. The length is computed from the body, so the text can be changed without breaking
    // the framing.
    cloud_->setRoutes(rawRoute("POST /app/login", "HTTP/1.1 200 OK\r\nX-Tevlora-User-token: planted-hdr-7171\r\n"
                                                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    userRegisterAndLoginOut_t o{};
    TevWifiSDKHttpUserLogin(&c, &o, kAppID, "u", "pw-secret-a1", "en");
    ASSERT_EQ(o.errorCode, 0);
    // The client must receive the real token while the log shows it masked, so the masking has to
    // work on a copy and not on the received data.
    EXPECT_STREQ(o.token, "planted-tok-6161");
    const std::string site = R"({"name":"p","token":"planted-site-8181"})";
    // The product file travels in the clear and is logged by other lines than the TLS answers, so
    // it gets a planted token of its own.
    cloud_->setRoutes(route("GET /v2/datapoint", 200, site));
    updateDeviceConfigFileOut_t f{};
    TevWifiSDKHttpUpdateDeviceDatapointInfo(&c, &f, "pk-1", "");
    std::free(f.jsonStr);

    const std::string all = allLogText();
    // The position is kept so that the next search starts from it: the uid must be found behind
    // the head, which shows that the body was logged too and not just the status line.
    const std::size_t https = all.find("Https response: HTTP/1.1 200 OK");
    ASSERT_NE(https, std::string::npos);
    EXPECT_NE(all.find("\"uid\":\"u-1\"", https), std::string::npos) << "the body follows the head";
    EXPECT_NE(all.find("recv: HTTP/1.1 200 OK"), std::string::npos);
    EXPECT_NE(all.find("data from cloud"), std::string::npos);
    for (const char* s : {"planted-tok-6161", "planted-hdr-7171", "planted-site-8181"}) {
        EXPECT_EQ(all.find(s), std::string::npos) << s;
    }
}

// Leaves the passcode empty and gives the device's address instead, so the worker has to get the
// passcode from the device first. The connection is refused, and 8045 from that step becomes the
// result of the whole job. The bind route would accept the request, so nothing but the worker's
// own stop keeps it from being sent.
TEST_F(CloudCallsTest, BindWithoutPasscodeAsksTheDeviceFirstAndSendsNothingWhenItDoesNotAnswer) {
    cloud_->setRoutes(route("POST /app/bindings", 200, R"({"success":["did-1"],"failed":[]})"));
    bindDeviceIn_t in{};
    in.daemonSN = 5;
    TEV_COPY_FIELD(in.appID, kAppID);
    TEV_COPY_FIELD(in.token, kToken);
    TEV_COPY_FIELD(in.did, "did-1");
    TEV_COPY_FIELD(in.ip, "127.0.0.1");  // no purifier listens here: the connect is refused
    const std::size_t before = cloud_->requests().size();
    threadShareBuf_t* buf = job(ThreadTypeBindDevice, in, cloudInfo());
    runJob(buf);
    EXPECT_EQ(outOf<bindDeviceOut_t>(buf)->errorCode, 8045);
    TevWifiSDKFreeThreadShareBuf(buf);
    // A request that does go out afterwards is the first the cloud sees.
    userRegisterAndLoginOut_t probe{};
    cloud_->setRoutes(route("POST /app/login", 200, R"({"uid":"u","token":"t"})"));
    const cloudServiceInfo_t c = cloudInfo();
    TevWifiSDKHttpUserLogin(&c, &probe, kAppID, "u", "pw-secret-a1", "en");
    ASSERT_TRUE(cloud_->waitForRequests(before + 1));
    // If a bind had been sent, it would be the first new entry and its path would be
    // /app/bindings. Looking at the first entry and not only at the count makes the order part of
    // the check.
    EXPECT_EQ(since(before).at(0).path, "/app/login");
}

// The caller supplies the buffer, and the function writes into it without being told its size. The
// longest name used here has 31 characters, so 64 leaves ample room. A type without a name of its
// own is written with its number, as type 35 shows.
TEST_F(CloudCallsTest, ThreadTypeNames) {
    char name[64];
    TevWifiSDKTransThreadTypeToThreadTypeStr(ThreadTypeAPPNotificationUnbind, name);
    EXPECT_STREQ(name, "ThreadTypeAPPNotificationUnbind");
    TevWifiSDKTransThreadTypeToThreadTypeStr(ThreadTypeUpdateDeviceInfo, name);
    EXPECT_STREQ(name, "Unknow threadType 35");
    TevWifiSDKTransThreadTypeToThreadTypeStr(0, name);
    EXPECT_STREQ(name, "Unknow threadType 0");
}

namespace {

// The start of a job names the block it could not have: the buffer, or the input record by
// the type's own record name.
TEST_F(CloudCallsTest, JobAllocationFailuresNameTheirBlock) {
    // Each row names the block to fail and the log line this must produce. The four lines differ
    // in the record name, so a line left by an earlier row cannot satisfy a later one, although
    // the log grows through the loop. Error number 12 is ENOMEM on Linux.
    const struct {
        int type;
        const char* failing;
        const char* line;
    } cases[] = {
        {ThreadTypeLoginRealNameUser, "threadShareBuf_t", "malloc threadShareBuf_t failed errno 12: "},
        {ThreadTypeLoginRealNameUser, "realNameUserLoginIn_t", "malloc realNameUserLoginIn_t failed errno 12: "},
        {ThreadTypeConnetM2M, "threadConnectRemoteIn_t", "malloc threadConnectRemoteIn_t failed errno 12: "},
        {ThreadTypeUpdateDeviceInfo, "updateDeviceInfoIn_t", "malloc updateDeviceInfoIn_t failed errno 12: "},
    };
    const int before = TevWifiSDKGetThreadShareBufCount();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        std::string failing = c.failing;
        // The hook is asked with the name of each block and makes that allocation fail by
        // returning true. It refers to the local string, so it must be removed before the string
        // goes out of scope at the end of the pass.
        TevWifiSDKSetJobAllocationFailure([&](const char* what) { return failing == what; });
        EXPECT_EQ(TevWifiSDKNewThreadShareBuf(c.type, 64), nullptr);
        // Removed before any further check, so that a failing expectation cannot leave the hook in
        // place for later tests.
        TevWifiSDKSetJobAllocationFailure(nullptr);
        EXPECT_NE(allLogText().find(c.line), std::string::npos);
    }
    // When the input record cannot be had, the share buffer around it has already been allocated
    // and must be released again. An unchanged count shows that this happens on each of the paths.
    EXPECT_EQ(TevWifiSDKGetThreadShareBufCount(), before) << "nothing left behind";
}

// A type-1 job whose mode is neither of the two the senders know ends without output.
TEST_F(CloudCallsTest, ConfigJobOfAnotherModeIsLoggedAndEndsWithoutOutput) {
    configDeviceIn_t in{};
    TEV_COPY_FIELD(in.configMode, "airkiss");
    TEV_COPY_FIELD(in.nuvantType, "MXChip");
    // Built without the job helper, since this job ends before it needs any cloud address. The
    // size must still match the record, because the copy below writes that many bytes.
    threadShareBuf_t* buf = TevWifiSDKNewThreadShareBuf(ThreadTypeConfigDevice, sizeof(configDeviceIn_t));
    std::memcpy(static_cast<void*>(buf->inBuf), static_cast<const void*>(&in), sizeof(in));
    runJob(buf);
    // A job may end with no output at all, so code that handles finished jobs has to test outBuf
    // before it reads it. The buffer is freed in the usual way all the same.
    EXPECT_EQ(buf->outBuf, nullptr);
    TevWifiSDKFreeThreadShareBuf(buf);
    EXPECT_NE(allLogText().find("configMode type error mode: airkiss"), std::string::npos);
}

}  // namespace
