// Worker results applied on the loop: reply bodies built from finished jobs (injected here as
// the workers leave them), the bound-device list's effect on the records, the product-file
// result, and the automatic-binding conditions.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clock/clock.h"
#include "coreData/clientNode.h"
#include "coreData/lanIdentity.h"
#include "coreData/localDevice.h"
#include "coreData/productFile.h"
#include "coreData/remoteDevice.h"
#include "coreData/snRoute.h"
#include "coreData/threadShare.h"
#include "process/processCloudRequest.h"
#include "process/productFileLinks.h"
#include "tool/TevSDKLog.h"
#include "support/daemonRunner.h"
#include "support/log_test_support.h"
#include "support/textFile.h"
#include "support/pendingFrames.h"
#include "support/wait.h"

namespace {

using nlohmann::ordered_json;

// Builds finished worker jobs by hand, applies them through TevWifiSDKProcessThreadResult on the
// test's own thread, and checks the outcome in three places: the JSON frames at the far end of a
// socket pair, the client and device records, and the jobs in the thread table. The fixture
// registers one end of the pair as a signed-in client; job() makes a result with its reply route,
// apply() processes and frees it, and received() reads what the client was sent. The state behind
// this is process-wide, so SetUp resets it first. Jobs started as a consequence do run on real
// threads, and each test has to wait for them before the virtual clock or the thread table goes
// away.
clientNode_t* gClient = nullptr;
// Gives the connection generation of the fixture's client, or 0 for another fd or once the client
// is gone. SetUp registers it as the route lookup; being a free function it has no fixture to
// reach, hence the global pointer. A test imitates a reconnect by raising connGen after a route
// has been made.
uint64_t connGenOf(int fd) { return gClient && gClient->fd == fd ? gClient->connGen : 0; }

// Makes one entry of a cloud device list. Zeroed memory leaves the fields not set here as empty
// strings and the next pointer null, so an entry can be used alone or linked by applyDaemonList.
// The tests pass lower-case MACs on purpose: the records and pushed frames are expected to hold
// them in upper case.
boundDeviceInfo_t* bound(const char* did, const char* mac, const char* pk = "pkCloud", bool online = true) {
    auto* b = static_cast<boundDeviceInfo_t*>(std::calloc(1, sizeof(boundDeviceInfo_t)));
    std::snprintf(b->did, sizeof b->did, "%s", did);
    std::snprintf(b->mac, sizeof b->mac, "%s", mac);
    std::snprintf(b->product_key, sizeof b->product_key, "%s", pk);
    std::snprintf(b->host, sizeof b->host, "%s", "m2m.tev.test");
    std::snprintf(b->passcode, sizeof b->passcode, "%s", "PASS");
    b->port = 1883;
    b->is_online = online;
    return b;
}

// Fixture with one client on a socket pair. The members below are destroyed in reverse order after
// TearDown, so the virtual clock, declared first, outlives the temporary folder; TearDown itself
// waits for the workers that still read that clock.
class CloudResultsTest : public ::testing::Test {
protected:
    // Clears what an earlier test left in the process, then sets up the folder, the client and the
    // route lookup that every test relies on.
    void SetUp() override {
        TevWifiSDKResetDaemonState();
        TevWifiSDKResetLocalDeviceLinks();
        TevWifiSDKSetProductFileSettings(dir_.path().c_str(), "site.tev.test");
        TevWifiSDKInstallProductFileHooks();
        // What the daemon writes to fds_[0] becomes readable at fds_[1], which is where received()
        // looks.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        TevWifiSDKInsertClientNodeByFd(fds_[0]);
        gClient = client_ = TevWifiSDKGetClientNodeByFd(fds_[0]);
        // No handshake is played over the pair, so the flags it would have set are set by hand.
        client_->isHandShake = 1;
        client_->keyVerified = 1;
        // This identity is repeated in the inputs of many jobs below, so that their results find
        // this client and its records.
        TevWifiSDKUpdateClientRecord(client_, -1, nullptr, nullptr, "app-1", "uid-1", "tok-1");
        // No cloud call may leave the machine: the jobs a result starts fail at once.
        std::snprintf(client_->cloudServiceInfo.openAPIDomain, sizeof client_->cloudServiceInfo.openAPIDomain,
                      "%s", "127.0.0.1");
        // Port 1 on the loopback address normally has no listener, so a connection is refused at
        // once instead of waiting for a timeout.
        client_->cloudServiceInfo.openAPISSLPort = 1;
        client_->cloudServiceInfo.openAPIPort = 1;
        TevWifiSDKSetSNRouteConnGenLookup(connGenOf);
    }
    // The wait comes first, while client, clock and settings all still exist. gClient is cleared
    // right after the nodes are deleted, so that connGenOf cannot follow a dangling pointer.
    void TearDown() override {
        handedBack();
        deleteAllClientNode();
        gClient = nullptr;
        close(fds_[1]);
        TevWifiSDKSetProductFileSettings(nullptr, nullptr);
    }

    // The jobs a result started run on threads of their own and read this test's clock: they
    // must have handed back before the clock goes, or before the table forgets them (a worker
    // whose node is gone frees itself later, unseen).
    static void handedBack() {
        // Walks the thread table and waits for each job's running flag to fall to 0; the nodes
        // stay in the table.
        for (threadNode_t* t = TevWifiSDKGetThreadNodeList(); t != nullptr; t = t->next) {
            threadShareBuf_t* job = t->threadShareBuf;
            if (job == nullptr) continue;
            // An EXPECT rather than an ASSERT: if one job times out, the loop still waits for the
            // others.
            EXPECT_TRUE(tev::test::eventually([job] { return job->isRunning.load() == 0; })) << job->threadType;
        }
    }
    // Empties the table so that a later jobsOfType counts only jobs started from here on.
    static void forgetJobs() {
        handedBack();
        TevWifiSDKDeleteAllThreadNodes();
    }

    // A finished job of the type with zeroed input and output, its route for the request.
    template <typename In, typename Out>
    threadShareBuf_t* job(int type, int requestCmd, int clientSn, In** in, Out** out) {
        // Only the input size is given here; the output block is attached separately below, in the
        // state a worker leaves it.
        threadShareBuf_t* buf = TevWifiSDKNewThreadShareBuf(type, sizeof(In));
        // A copy by value: a test can change the addresses of one job, as the product-file test
        // does, without touching the client.
        buf->cloudServiceInfo = client_->cloudServiceInfo;
        // Zeroed output reads as success with empty texts, so a test sets only the fields that
        // matter to it.
        buf->outBuf = std::calloc(1, sizeof(Out));
        *in = static_cast<In*>(buf->inBuf);
        *out = static_cast<Out*>(buf->outBuf);
        // A request command makes a route from a new daemon SN to this client's fd, SN and
        // command. The reply carries the client's SN and the command plus one: 1051 with SN 7 is
        // answered by cmd 1052, sn 7. Command 0 means a job the daemon started itself, with SN 0
        // and no route.
        uint32_t sn = requestCmd ? TevWifiSDKInsertSNNode(fds_[0], static_cast<uint32_t>(clientSn),
                                                          static_cast<uint32_t>(requestCmd))
                                 : 0;
        (*in)->daemonSN = sn;
        (*out)->daemonSN = sn;
        // Marks the job as finished; no thread stands behind it to do so.
        buf->isRunning.store(0);
        return buf;
    }
    // Processes the result on the calling thread and then frees the job. The in and out pointers
    // that job() handed out must not be used afterwards.
    void apply(threadShareBuf_t* buf) {
        TevWifiSDKProcessThreadResult(buf);
        TevWifiSDKFreeThreadShareBuf(buf);
    }
    // Reading also takes the frames off the socket, so each call returns just what came since the
    // previous one. Some tests call it only to drop frames of their preparation.
    std::vector<ordered_json> received() { return tevtest::pendingFrames(fds_[1]); }
    // Counts jobs of the type whether they still run or have finished: a job counts until its node
    // is deleted. An unchanged count therefore proves that a step started no further job.
    static int jobsOfType(int type) {
        int n = 0;
        for (threadNode_t* t = TevWifiSDKGetThreadNodeList(); t != nullptr; t = t->next) {
            if (t->threadShareBuf && t->threadShareBuf->threadType == type) ++n;
        }
        return n;
    }
    // Applies a daemon-started bound list of the given devices (the list owns them).
    void applyDaemonList(std::vector<boundDeviceInfo_t*> devices, int code = 0) {
        boundDeviceListIn_t* in;
        boundDeviceListOut_t* out;
        threadShareBuf_t* buf = job(ThreadTypeGetBoundDeviceList, 0, 0, &in, &out);
        // Token, user and application are those of the fixture's client, so the list is applied to
        // that user's records.
        std::snprintf(in->token, sizeof in->token, "%s", "tok-1");
        std::snprintf(in->uid, sizeof in->uid, "%s", "uid-1");
        std::snprintf(in->appID, sizeof in->appID, "%s", "app-1");
        in->isDaemon = out->isDaemon = 1;
        out->errorCode = code;
        // Each entry is put in front of the list, so walking backwards keeps the caller's order:
        // for {did1, did2}, did2 goes in first and did1 ends up as the head. An empty vector
        // leaves the head null, as a failed request does.
        for (auto it = devices.rbegin(); it != devices.rend(); ++it) {
            (*it)->next = out->deviceList;
            out->deviceList = *it;
        }
        apply(buf);
    }

    tev::clock::ScopedVirtualClock clock_;
    tevtest::TempDir dir_;
    int fds_[2] = {-1, -1};
    clientNode_t* client_ = nullptr;
};

// Takes one client through three results in turn: a sign-in that succeeds, a registration the
// cloud refuses, and a sign-in whose route has gone. Each later step also checks that the values
// of the first one survive.
TEST_F(CloudResultsTest, SignInReplyUpdatesTheClientAndStartsTheFetch) {
    realNameUserLoginIn_t* in;
    userRegisterAndLoginOut_t* out;
    threadShareBuf_t* buf = job(ThreadTypeLoginRealNameUser, 1051, 7, &in, &out);
    std::snprintf(out->uid, sizeof out->uid, "%s", "uid-2");
    std::snprintf(out->token, sizeof out->token, "%s", "tok-2");
    std::snprintf(out->appID, sizeof out->appID, "%s", "app-1");
    apply(buf);
    auto got = received();
    ASSERT_EQ(got.size(), 1u);
    // A success carries no errorMessage; compare the refusal below. The new token has to reach
    // both the reply and the client record.
    EXPECT_EQ(got[0].dump(), R"({"cmd":1052,"sn":7,"errorCode":0,"uid":"uid-2","token":"tok-2"})");
    EXPECT_STREQ(client_->uid, "uid-2");
    EXPECT_STREQ(client_->token, "tok-2");
    EXPECT_EQ(jobsOfType(ThreadTypeGetBoundDeviceList), 1);
    // The route is used up by its reply, so no second answer can go out under the same SN.
    EXPECT_EQ(TevWifiSDKGetSNNodeList(), nullptr);

    // A cloud refusal: the message, nothing changed, no fetch.
    buf = job(ThreadTypeRegisterPhoneUser, 1053, 8, &in, &out);
    out->errorCode = 9010;
    std::snprintf(out->errorMessage, sizeof out->errorMessage, "%s", "code invalid");
    apply(buf);
    got = received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].dump(), R"({"cmd":1054,"sn":8,"errorCode":9010,"errorMessage":"code invalid"})");
    EXPECT_STREQ(client_->token, "tok-2");
    // Still the one fetch from the successful sign-in; a fetch started by the refusal would make
    // it 2.
    EXPECT_EQ(jobsOfType(ThreadTypeGetBoundDeviceList), 1);

    // A result whose route expired: no reply and no change.
    buf = job(ThreadTypeLoginAnonymousUser, 1051, 9, &in, &out);
    // Removing the route by its daemon SN leaves the result in the state expiry would: it arrives
    // with an SN that leads to no client.
    TevWifiSDKDeleteSNNode(out->daemonSN);
    std::snprintf(out->uid, sizeof out->uid, "%s", "uid-3");
    std::snprintf(out->token, sizeof out->token, "%s", "tok-3");
    apply(buf);
    EXPECT_TRUE(received().empty());
    EXPECT_STREQ(client_->uid, "uid-2");
}

// Compares the complete reply text for each result type. ordered_json keeps the fields in the
// order received, so dump() checks field order as well as values.
TEST_F(CloudResultsTest, ReplyBodiesOfTheOtherResults) {
    struct Case {
        const char* what;
        // A factory instead of a ready job, so that route and buffers are made just before they
        // are applied and one row leaves nothing behind for the next.
        std::function<threadShareBuf_t*()> make;
        const char* reply;
    };
    // Makes factories for results whose reply needs only a code and a message. The inner lambda
    // copies its values because it runs after this call has returned and the parameters are gone;
    // msg stays a pointer, which suits the string literals passed here.
    auto plain = [&](int type, int cmd, int code, const char* msg) {
        return [=, this] {
            openAPIResultOut_t* out;
            emailPasswordResetIn_t* in;
            threadShareBuf_t* b = job(type, cmd, 3, &in, &out);
            out->errorCode = code;
            std::snprintf(out->errorMessage, sizeof out->errorMessage, "%s", msg);
            return b;
        };
    };
    // The QR row shows that 201 is answered without its message: "created" is dropped, while the
    // refusals 9010 and 5300 keep theirs.
    const Case cases[] = {
        {"reset password", plain(ThreadTypeResetEmailPassword, 1055, 0, ""), R"({"cmd":1056,"sn":3,"errorCode":0})"},
        {"reset refused", plain(ThreadTypeResetPhonePassword, 1055, 9010, "code invalid"),
         R"({"cmd":1056,"sn":3,"errorCode":9010,"errorMessage":"code invalid"})"},
        {"QR binding 201", plain(ThreadTypeBindDeviceByQR, 1045, 201, "created"), R"({"cmd":1046,"sn":3,"errorCode":201})"},
        {"push bind", plain(ThreadTypeAPPNotificationBind, 1073, 0, ""), R"({"cmd":1074,"sn":3,"errorCode":0})"},
        {"push unbind refused", plain(ThreadTypeAPPNotificationUnbind, 1075, 5300, "no channel"),
         R"({"cmd":1076,"sn":3,"errorCode":5300,"errorMessage":"no channel"})"},
        {"phone and additional information",
         [&] {
             changeUserPhoneInfoIn_t* in;
             changeUserInfoOut_t* out;
             threadShareBuf_t* b = job(ThreadTypeChangeUserPhone, 1059, 3, &in, &out);
             std::snprintf(out->userType, sizeof out->userType, "%s", "phone");
             // With this flag the reply splits in two parts, each with its own code. Here the
             // phone change succeeds with 0 while the additional information fails with 9015, and
             // neither hides the other.
             out->isAdditionalInfo = 1;
             out->additionalInfoErrorCode = 9015;
             std::snprintf(out->additionalInfoErrorMessage, sizeof out->additionalInfoErrorMessage, "%s", "bad");
             return b;
         },
         R"({"cmd":1060,"sn":3,"username":{"errorCode":0,"userType":"phone"},"additionalInfo":{"errorCode":9015,"errorMessage":"bad"}})"},
        {"additional information alone",
         [&] {
             changeUserEmailInfoIn_t* in;
             changeUserInfoOut_t* out;
             // The output stays all zero, with isAdditionalInfo unset: the thread type alone
             // selects the additionalInfo part and leaves out username.
             return job(ThreadTypeUpdateUserAdditionalInfo, 1059, 3, &in, &out);
         },
         R"({"cmd":1060,"sn":3,"additionalInfo":{"errorCode":0}})"},
        {"user information",
         [&] {
             getUserInfoIn_t* in;
             getUserInfoOut_t* out;
             threadShareBuf_t* b = job(ThreadTypeGetUserInfo, 1069, 3, &in, &out);
             std::snprintf(out->uid, sizeof out->uid, "%s", "u1");
             std::snprintf(out->phone, sizeof out->phone, "%s", "138");
             // The number 1 must appear as JSON true. The fields not set here are expected as
             // empty strings, not left out.
             out->is_anonymous = 1;
             return b;
         },
         R"({"cmd":1070,"sn":3,"errorCode":0,"uid":"u1","username":"","email":"","phone":"138","is_anonymous":true,"name":"","gender":"","birthday":"","address":"","lang":"","remark":""})"},
        {"captcha",
         [&] {
             getImageVerifyCodeIn_t* in;
             getImageVerifyCodeOut_t* out;
             threadShareBuf_t* b = job(ThreadTypeRequestImgaeVerifyCode, 1063, 3, &in, &out);
             std::snprintf(out->token, sizeof out->token, "%s", "apptok");
             std::snprintf(out->captchaId, sizeof out->captchaId, "%s", "c1");
             std::snprintf(out->captchaUrl, sizeof out->captchaUrl, "%s", "http://x/c1.png");
             return b;
         },
         R"({"cmd":1064,"sn":3,"errorCode":0,"token":"apptok","captchaId":"c1","captchaUrl":"http://x/c1.png"})"},
        {"transfer of an anonymous user",
         [&] {
             anonymousUsersTransToPhoneIn_t* in;
             anonymousUsersTransOut_t* out;
             threadShareBuf_t* b = job(ThreadTypeTransAnonymousUserToPhone, 1061, 3, &in, &out);
             std::snprintf(out->userType, sizeof out->userType, "%s", "phone");
             return b;
         },
         R"({"cmd":1062,"sn":3,"errorCode":0,"userType":"phone"})"},
        {"SMS code by application secret",
         [&] {
             getPhoneCodeByAppSecretIn_t* in;
             getPhoneCodeByAppSecretOut_t* out;
             threadShareBuf_t* b = job(ThreadTypeRequestSMSCodeByAPPSecret, 1071, 3, &in, &out);
             std::snprintf(out->token, sizeof out->token, "%s", "apptok");
             return b;
         },
         R"({"cmd":1072,"sn":3,"errorCode":0,"token":"apptok"})"},
        {"unbind refused",
         [&] {
             unBindDeviceIn_t* in;
             unBindDeviceOut_t* out;
             threadShareBuf_t* b = job(ThreadTypeUnBindDevice, 1027, 3, &in, &out);
             // This refusal has no text, and the reply still carries an empty errorMessage
             // together with the did, unlike the plain refusals above.
             out->errorCode = 8040;
             std::snprintf(out->did, sizeof out->did, "%s", "did9");
             return b;
         },
         R"({"cmd":1028,"sn":3,"errorCode":8040,"errorMessage":"","did":"did9"})"},
    };
    for (const Case& c : cases) {
        apply(c.make());
        auto got = received();
        // Exactly one frame for each result: neither silence nor an extra push is accepted.
        ASSERT_EQ(got.size(), 1u) << c.what;
        EXPECT_EQ(got[0].dump(), c.reply) << c.what;
    }
    // Thread type 36 is nobody's.
    threadShareBuf_t* odd = TevWifiSDKNewThreadShareBuf(36, 8);
    // Both blocks exist, so the silence checked below comes from the unknown type and not from a
    // missing buffer.
    odd->outBuf = std::calloc(1, 8);
    apply(odd);
    EXPECT_TRUE(received().empty());
}

// First builds two records and a subscription, then applies failed, identical and shorter lists in
// that order; each step relies on the records the step before left alone.
TEST_F(CloudResultsTest, AFailedBoundListChangesNoRecordAndSendsNo2005) {
    applyDaemonList({bound("did1", "aabbcc000001"), bound("did2", "aabbcc000002")});
    ASSERT_NE(TevWifiSDKGetRemoteDeviceByTokenAndDid("tok-1", "did1"), nullptr);
    // Given in lower case and stored in upper case; the subscription below uses the stored form.
    EXPECT_STREQ(TevWifiSDKGetRemoteDeviceByTokenAndDid("tok-1", "did1")->deviceInfo.mac, "AABBCC000001");
    ASSERT_EQ(TevWifiSDKSubscribeDevice(fds_[0], "AABBCC000001", "did1"), 0);
    // Also empties the socket, so that the steps below see only the frames their own lists cause.
    auto first = received();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.back()["cmd"], 2001);  // the daemon's own list changed the records

    // A failed list arrives with no devices. Taken as an answer it would mean that the user has
    // none, both records would go, and the subscriber of did1 would get a 2005.
    for (int code : {8101, 9004, 8099}) {
        applyDaemonList({}, code);
        EXPECT_NE(TevWifiSDKGetRemoteDeviceByTokenAndDid("tok-1", "did1"), nullptr) << code;
        EXPECT_NE(TevWifiSDKGetRemoteDeviceByTokenAndDid("tok-1", "did2"), nullptr) << code;
        EXPECT_TRUE(received().empty()) << code;
        // The client's subscription must survive the failure along with the records.
        EXPECT_NE(client_->subscribeList, nullptr) << code;
    }
    // The same list again: nothing changed, nothing pushed.
    applyDaemonList({bound("did1", "aabbcc000001"), bound("did2", "aabbcc000002")});
    EXPECT_TRUE(received().empty());
    // A list without did1: its subscriber hears 2005, then the list.
    applyDaemonList({bound("did2", "aabbcc000002")});
    auto got = received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].dump(), R"({"cmd":2005,"mac":"AABBCC000001","did":"did1","subScribed":false})");
    EXPECT_EQ(got[1]["cmd"], 2001);
}

// Covers a list the client asked for itself: the reply to a failure, then a result that comes
// after the client has changed its connection.
TEST_F(CloudResultsTest, ClientsBoundListReplyAndTheClientThatCameBackElsewhere) {
    boundDeviceListIn_t* in;
    boundDeviceListOut_t* out;
    threadShareBuf_t* buf = job(ThreadTypeGetBoundDeviceList, 1015, 4, &in, &out);
    std::snprintf(in->token, sizeof in->token, "%s", "tok-1");
    std::snprintf(in->uid, sizeof in->uid, "%s", "uid-1");
    std::snprintf(in->appID, sizeof in->appID, "%s", "app-1");
    out->errorCode = 9004;
    std::snprintf(out->errorMessage, sizeof out->errorMessage, "%s", "token invalid!");
    apply(buf);
    auto got = received();
    ASSERT_EQ(got.size(), 1u);
    // Even a failure carries a devices array, empty, beside the code and the message.
    EXPECT_EQ(got[0].dump(), R"({"cmd":1016,"sn":4,"errorCode":9004,"errorMessage":"token invalid!","devices":[]})");

    // The client reconnected before the result: the records are applied, no 1016 goes out.
    buf = job(ThreadTypeGetBoundDeviceList, 1015, 5, &in, &out);
    std::snprintf(in->token, sizeof in->token, "%s", "tok-1");
    std::snprintf(in->uid, sizeof in->uid, "%s", "uid-1");
    std::snprintf(in->appID, sizeof in->appID, "%s", "app-1");
    out->deviceList = bound("did1", "aabbcc000001");
    // Has to follow job(): the route was made under the old generation, and connGenOf now reports
    // a new one for the same fd. The fd alone would still match.
    ++client_->connGen;
    apply(buf);
    EXPECT_TRUE(received().empty());
    // The record is found by token and did, neither of which depends on the connection that asked.
    EXPECT_NE(TevWifiSDKGetRemoteDeviceByTokenAndDid("tok-1", "did1"), nullptr);
}

// Runs four results against the same client; the fetch count and the did7 record carry over from
// one step to the next.
TEST_F(CloudResultsTest, BindingResultsAnswerThenFetch) {
    bindDeviceIn_t* in;
    bindDeviceOut_t* out;
    threadShareBuf_t* buf = job(ThreadTypeBindDevice, 1025, 6, &in, &out);
    std::snprintf(in->token, sizeof in->token, "%s", "tok-1");
    std::snprintf(in->uid, sizeof in->uid, "%s", "uid-1");
    std::snprintf(in->appID, sizeof in->appID, "%s", "app-1");
    std::snprintf(out->did, sizeof out->did, "%s", "did1");
    apply(buf);
    auto got = received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].dump(), R"({"cmd":1026,"sn":6,"errorCode":0,"did":"did1"})");
    // The reply is already out while the fetch is only a job in the table, so the client does not
    // wait for the list to learn that the binding worked.
    EXPECT_EQ(jobsOfType(ThreadTypeGetBoundDeviceList), 1);

    // An automatic binding answers nobody; its failure starts nothing.
    buf = job(ThreadTypeBindDevice, 0, 0, &in, &out);
    // With no route and this flag set, the result belongs to no request, so even its error code is
    // not sent to the client.
    in->isAuto = 1;
    out->errorCode = 9016;
    apply(buf);
    EXPECT_TRUE(received().empty());
    // Still the fetch of the first binding; the failed automatic one added none.
    EXPECT_EQ(jobsOfType(ThreadTypeGetBoundDeviceList), 1);

    // Binding by MAC: the device becomes a record and the list is pushed after the reply.
    remoteBindDeviceIn_t* min;
    remoteBindDeviceOut_t* mout;
    buf = job(ThreadTypeBindDeviceByMAC, 1043, 7, &min, &mout);
    // For this type the user's identity is set in the output, while the binding above carries it
    // in the input.
    std::snprintf(mout->token, sizeof mout->token, "%s", "tok-1");
    std::snprintf(mout->uid, sizeof mout->uid, "%s", "uid-1");
    std::snprintf(mout->appID, sizeof mout->appID, "%s", "app-1");
    mout->device = bound("did7", "aabbcc000007");
    apply(buf);
    got = received();
    // The order matters here: first the answer to the request, then the list that contains the new
    // device.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].dump(), R"({"cmd":1044,"sn":7,"errorCode":0,"did":"did7"})");
    EXPECT_EQ(got[1]["cmd"], 2001);
    EXPECT_EQ(got[1]["devices"][0]["mac"], "AABBCC000007");

    // Device information: the record takes the cloud's remark and alias, the list follows.
    updateDeviceInfoIn_t* uin;
    updateDeviceInfoOut_t* uout;
    buf = job(ThreadTypeUpdateDeviceInfo, 1041, 8, &uin, &uout);
    // Token and did pick the record that the previous step created.
    std::snprintf(uout->token, sizeof uout->token, "%s", "tok-1");
    std::snprintf(uout->did, sizeof uout->did, "%s", "did7");
    std::snprintf(uout->alias, sizeof uout->alias, "%s", "bedroom");
    apply(buf);
    got = received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].dump(), R"({"cmd":1042,"sn":8,"errorCode":0})");
    // The reply itself has no alias; the client learns it from the list that follows.
    EXPECT_EQ(got[1]["devices"][0]["alias"], "bedroom");
}

// Applies one download result per row and looks for the file on disk. A 200 is saved only with an
// ETag, the 10003 error document is saved without one, and a key that would climb out of the
// folder is not saved even with a complete 200.
TEST_F(CloudResultsTest, ProductFileResultSavesOnlyWhatItShould) {
    const std::string text = R"({"name":"Purifier","entities":[{"id":0,"attrs":[{"id":0,"name":"Switch"}]}]})";
    const struct {
        const char* what;
        const char* productKey;
        int result;
        const char* eTag;
        bool saved;
    } cases[] = {
        {"304", "pkA", 304, "e1", false},
        {"0", "pkA", 0, "e1", false},
        {"200 without ETag", "pkA", 200, "", false},
        {"200 with ETag", "pkA", 200, "e1", true},
        {"error document", "pkB", 10003, "", true},
        {"hostile key", "../../../evil", 200, "e1", false},
    };
    const std::filesystem::path folder = std::filesystem::path(dir_.path()) / "productFile";
    for (const auto& c : cases) {
        TevWifiSDKInsertProductFileNode(c.productKey);
        updateDeviceConfigFileIn_t* in;
        updateDeviceConfigFileOut_t* out;
        threadShareBuf_t* buf = job(ThreadTypeUpdateConfigFile, 0, 0, &in, &out);
        // The site domain becomes a folder name, the port does not: pkA is expected at
        // productFile/site.tev.test/pkA.json although the port is 8080.
        std::snprintf(buf->cloudServiceInfo.siteDomain, sizeof buf->cloudServiceInfo.siteDomain, "%s", "site.tev.test");
        buf->cloudServiceInfo.sitePort = 8080;
        out->result = c.result;
        std::snprintf(out->productKey, sizeof out->productKey, "%s", c.productKey);
        std::snprintf(out->ETag, sizeof out->ETag, "%s", c.eTag);
        // The job gets a heap copy of its own, as text belongs to the test and serves several
        // rows.
        out->jsonStr = strdup(c.result == 10003 ? R"({"error_code":10003,"error_message":"unknown"})" : text.c_str());
        apply(buf);
        // For the last key this path climbs three levels, from site.tev.test through productFile
        // and the temporary folder to its parent, where it would name evil.json.
        std::string path = (folder / "site.tev.test" / (std::string(c.productKey) + ".json")).string();
        // A key with a slash gives false here whatever is on disk, so for that row the real checks
        // are the two after the loop.
        EXPECT_EQ(std::filesystem::exists(path) && std::string(c.productKey).find('/') == std::string::npos, c.saved)
            << c.what;
        // Removed so that a file from one row cannot pass for the result of a later one.
        if (c.saved) std::filesystem::remove(path);
    }
    // Nothing was written outside the product-file folder.
    for (auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
        if (e.is_regular_file()) {
            // rfind with position 0 tests for a prefix: the path has to begin with the
            // product-file folder.
            EXPECT_EQ(e.path().string().rfind(folder.string(), 0), 0u) << e.path();
        }
    }
    // The walk above stays inside the temporary folder, so its parent, where the climbing key
    // leads, is checked separately.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir_.path()) / ".." / "evil.json"));
}

// Starts from a state in which a binding is due, changes one thing per row, and counts the binding
// jobs a single pass starts. Two cases that need their own preparation follow the table.
TEST_F(CloudResultsTest, AutomaticBindingConditions) {
    deviceInfo_t local{};
    local.status = DeviceStatusOnline;
    std::snprintf(local.mac, sizeof local.mac, "%s", "AABBCC000001");
    std::snprintf(local.did, sizeof local.did, "%s", "did1");
    std::snprintf(local.productKey, sizeof local.productKey, "%s", "pkCloud");
    // A return of 1 means success here, while subscribing below reports it with 0.
    ASSERT_EQ(TevWifiSDKInsertLocalDevice(&local, "127.0.0.2"), 1);
    ASSERT_EQ(TevWifiSDKSubscribeDevice(fds_[0], "AABBCC000001", "did1"), 0);
    // Kept for the whole test: the rows change the stored device through this pointer, and nothing
    // between them deletes it.
    localDeviceNode_t* d = TevWifiSDKGetLocalDeviceByDid("did1");
    systemInfo_t* sys = TevWifiSDKGetSystemInfo();

    struct Case {
        const char* what;
        std::function<void()> setup;
        bool starts;
    };
    // Rows about users: a record under uid-1, the client's own user, blocks the binding, one under
    // uid-9 does not. Rows about the passcode: if the identity book knows the device, it must hold
    // the same passcode as the record. OTHER against PASS blocks, PASS against PASS allows, and a
    // session without a held passcode blocks although the record still has one. With an empty
    // book, as in the first row, the record's passcode is enough.
    const Case cases[] = {
        {"all conditions hold", [] {}, true},
        {"client in the background", [&] { client_->isBackground = 1; }, false},
        {"netFree clear", [&] { sys->netFree = 0; }, false},
        {"local network disabled", [&] { sys->disableLan = 1; }, false},
        {"no Internet", [&] { sys->internetReachable = 0; }, false},
        {"no passcode yet", [&] { d->deviceInfo.passcode[0] = '\0'; }, false},
        {"already bound to the user", [&] {
             // A copy, so that the remote record is not made from the very structure the local
             // device keeps.
             deviceInfo_t i = d->deviceInfo;
             TevWifiSDKInsertRemoteDevice(&i, 0, "uid-1", "tok-1", "app-1", "m2m.tev.test", 1883);
         }, false},
        {"bound to another user only", [&] {
             deviceInfo_t i = d->deviceInfo;
             TevWifiSDKInsertRemoteDevice(&i, 0, "uid-9", "tok-9", "app-1", "m2m.tev.test", 1883);
         }, true},
        {"tried in this second already", [&] { client_->subscribeList->lastAutoBindTime = tev::clock::nowSeconds(); },
         false},
        // A session of this run gave the record's passcode and the identity book let it go.
        {"the passcode forgotten", [&] {
             TevWifiSDKLanIdentity().sessionFormed("AABBCC000001", TevWifiSDKLocalAddress("127.0.0.2"),
                                                   TevLanMakeIdentity("did1", "pkCloud", 0));
         }, false},
        {"another passcode held", [&] {
             TevWifiSDKLanIdentity().learnPasscode("AABBCC000001", "did1", "OTHER", TevWifiSDKLocalAddress("127.0.0.2"),
                                                   true);
         }, false},
        {"the passcode held", [&] {
             TevWifiSDKLanIdentity().learnPasscode("AABBCC000001", "did1", "PASS", TevWifiSDKLocalAddress("127.0.0.2"),
                                                   true);
         }, true},
    };
    for (const Case& c : cases) {
        // The baseline is restored before each setup, as rows leave marks: a leftover job would be
        // counted again, a blanked passcode would block later rows, and a row that starts a job
        // moves lastAutoBindTime to the current second, which would hold off the next one.
        forgetJobs();
        TevWifiSDKDeleteAllRemoteDeviceLists();
        sys->netFree = 1;
        sys->disableLan = 0;
        sys->internetReachable = 1;
        client_->isBackground = 0;
        client_->subscribeList->lastAutoBindTime = 0;
        std::snprintf(d->deviceInfo.passcode, sizeof d->deviceInfo.passcode, "%s", "PASS");
        TevWifiSDKLanIdentity().clear();
        // After the resets, or its change would be undone before the pass runs.
        c.setup();
        TevWifiSDkAutoBindSubscribedDevices();
        EXPECT_EQ(jobsOfType(ThreadTypeBindDevice), c.starts ? 1 : 0) << c.what;
    }
    // While a binding job for the did runs, the next second starts no second one.
    forgetJobs();
    // The last row left every other condition fulfilled, so the job inserted below is the only
    // thing that can hold the binding back.
    TevWifiSDKDeleteAllRemoteDeviceLists();
    client_->subscribeList->lastAutoBindTime = 0;
    threadShareBuf_t* running = TevWifiSDKNewThreadShareBuf(ThreadTypeBindDevice, sizeof(bindDeviceIn_t));
    std::snprintf(static_cast<bindDeviceIn_t*>(running->inBuf)->did, 23, "%s", "did1");
    // Only the table entry exists, with no thread behind it; the pass has to recognise the job by
    // its type and did.
    TevWifiSDKInsertThreadNode(running);
    TevWifiSDkAutoBindSubscribedDevices();
    // This is the job inserted by hand; a second one would make it 2.
    EXPECT_EQ(jobsOfType(ThreadTypeBindDevice), 1);
    // Its running flag is ours: hand it back so the teardown frees it.
    running->isRunning.store(0);
    // Completes the job as a failed automatic binding, the kind whose result starts no further
    // job.
    running->outBuf = std::calloc(1, sizeof(bindDeviceOut_t));
    static_cast<bindDeviceOut_t*>(running->outBuf)->errorCode = 9016;
    static_cast<bindDeviceIn_t*>(running->inBuf)->isAuto = 1;

    // A client without a token: refused, and the attempt time still moves on.
    forgetJobs();
    // The condition is broken on the client this time; device and system stay ready.
    client_->token[0] = '\0';
    client_->subscribeList->lastAutoBindTime = 0;
    TevWifiSDkAutoBindSubscribedDevices();
    EXPECT_EQ(jobsOfType(ThreadTypeBindDevice), 0);
    // Without this the refused client would be tried again within the same second.
    EXPECT_EQ(client_->subscribeList->lastAutoBindTime, tev::clock::nowSeconds());
}

// A binding that cannot start, or whose job keeps failing, is still tried each second; the
// first attempt of each run of like failures is logged whole, the rest are counted in one
// summary a minute, and an attempt that ends otherwise is logged whole again.
TEST_F(CloudResultsTest, AutomaticBindingFailingAlikeLogsItsFirstAttemptThenASummary) {
    // A folder of its own for the log, so that reading it back picks up no product files.
    tevtest::TempDir logDir;
    ASSERT_EQ(TevSDKLogInit("openapi.tev.test", 80, "0123456789abcdef0123456789abcdef", "phone", "model", "Linux",
                            "6.1", "2.02.16", logDir.path().c_str(), 3),
              0);
    deviceInfo_t local{};
    local.status = DeviceStatusOnline;
    std::snprintf(local.mac, sizeof local.mac, "%s", "AABBCC000031");
    std::snprintf(local.did, sizeof local.did, "%s", "did31");
    std::snprintf(local.passcode, sizeof local.passcode, "%s", "PASS");
    ASSERT_EQ(TevWifiSDKInsertLocalDevice(&local, "127.0.0.2"), 1);
    ASSERT_EQ(TevWifiSDKSubscribeDevice(fds_[0], "AABBCC000031", "did31"), 0);
    // Written straight into the stored record, so the test does not depend on what the insertion
    // took from local.
    std::snprintf(TevWifiSDKGetLocalDeviceByDid("did31")->deviceInfo.passcode, 33, "%s", "PASS");
    systemInfo_t* sys = TevWifiSDKGetSystemInfo();
    sys->netFree = 1;
    sys->disableLan = 0;
    sys->internetReachable = 1;
    client_->isBackground = 0;
    // The brackets are part of the full line. The summary check below strips them, because there
    // the attempt is searched for as a sample.
    const std::string attempt = "[auto bind device<MAC:AABBCC000031,did:did31>]";
    const std::string jobStart = "bind device openAPI request start";
    // This phrase marks a summary line; the helpers below use it to tell summaries from lines
    // written in full.
    const std::string summaryOf = "line(s) of a repeated failure within 60 s from ";

    // Seconds of attempts; each job's result is applied before the clock moves on.
    int attempts = 0;
    // Plays the loop second by second. The clock moves first so that each attempt falls in a new
    // second; then the job is waited for, its result applied and its node deleted, since a binding
    // job left in the table could hold back the next attempt.
    auto run = [&](int seconds) {
        for (int i = 0; i < seconds; ++i) {
            clock_->advance(std::chrono::seconds(1));
            TevWifiSDkAutoBindSubscribedDevices();
            // An ASSERT inside a lambda leaves only the lambda; the test itself goes on with its
            // next check.
            ASSERT_EQ(client_->subscribeList->lastAutoBindTime, tev::clock::nowSeconds()) << "tried every second";
            ++attempts;
            handedBack();
            TevWifiSDKApplyFinishedWorkers(5);
            TevWifiSDKDeleteThreadNodes();
        }
    };
    auto log = [&] { return tev::test::allFileText(logDir.path()); };
    auto summaries = [&](const std::string& text) {
        std::vector<std::string> out;
        // Finds each occurrence of the phrase and cuts out the whole line around it.
        for (std::size_t at = text.find(summaryOf); at != std::string::npos; at = text.find(summaryOf, at + 1)) {
            // For the first line rfind finds no newline and returns npos; adding 1 wraps it to 0,
            // the start of the text.
            const std::size_t begin = text.rfind('\n', at) + 1;
            out.push_back(text.substr(begin, text.find('\n', at) - begin));
        }
        return out;
    };

    // Lines written as such, not a summary's sample of them.
    auto written = [&](const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            const std::size_t begin = text.rfind('\n', at) + 1;
            // A summary puts its sample after the phrase, so a hit counts as written in full only
            // if the phrase is missing between the line's start and the hit.
            if (text.substr(begin, at - begin).find(summaryOf) == std::string::npos) ++n;
        }
        return n;
    };
    // Returns the first summary line that has both the level and the sample, or an empty string if
    // there is none, which the callers' checks then report.
    auto summaryNaming = [&](const std::string& text, const char* level, const std::string& sample) {
        for (const std::string& l : summaries(text)) {
            if (l.find(level) != std::string::npos && l.find(sample) != std::string::npos) return l;
        }
        return std::string();
    };

    // One stretch of like failures, with what its part of the log should hold.
    struct Run {
        const char* what;
        std::function<void()> setup;
        int seconds;
        std::size_t jobStarts;  // of its first attempt
        bool refused;
    };
    // The order matters, as each setup changes the token the previous one left: refused, then a
    // job that fails, then refused again. Each change of outcome has to end the old stretch, so
    // its first attempt is logged in full.
    const Run runs[] = {
        {"refused: the client has no token", [&] { client_->token[0] = '\0'; }, 70, 0, true},
        {"the job fails: the cloud cannot be reached",
         [&] { std::snprintf(client_->token, sizeof client_->token, "%s", "tok-1"); }, 70, 1, false},
        {"refused again", [&] { client_->token[0] = '\0'; }, 10, 0, true},
    };
    for (const Run& r : runs) {
        SCOPED_TRACE(r.what);
        r.setup();
        const std::string before = log();
        run(r.seconds);
        // Cuts off what was there before the run; this relies on the log only growing at its end.
        const std::string text = log().substr(before.size());
        EXPECT_EQ(written(text, attempt), 1u) << "the first attempt of the run";
        EXPECT_EQ(written(text, jobStart), r.jobStarts);
        // A refusal is logged as an error of its own beside the attempt line; a job that fails on
        // the network does not produce it.
        EXPECT_EQ(written(text, "[Invalid parameter]"), r.refused ? 1u : 0u);
        EXPECT_LT(text.size(), 16u * 1024) << r.seconds << " attempts in a few lines";
        // Attempt 1 is written in full and attempt 2 is the first repeat, so the summary is due at
        // second 62. The repeats of seconds 2 to 61 make the 60 it reports. The run of 10 seconds
        // ends long before that.
        if (r.seconds < 62) continue;
        // 60 s after the first repeat its run's summary, which names the attempt.
        const std::string debug = summaryNaming(text, "[SYS][DEBUG]", attempt.substr(1, attempt.size() - 2));
        ASSERT_FALSE(debug.empty()) << text;
        if (!r.refused) continue;  // a job's lines are more than its attempt line
        EXPECT_NE(debug.find("suppressed 60 " + summaryOf), std::string::npos) << debug;
        const std::string error = summaryNaming(text, "[SYS][ERROR]", "[Invalid parameter");
        EXPECT_NE(error.find("suppressed 60 " + summaryOf), std::string::npos) << text;
    }

    // A job that binds ends the run: the next failure is logged whole.
    std::snprintf(client_->token, sizeof client_->token, "%s", "tok-1");
    // Two failures: the first is logged in full, the second is already a repeat, so there is a
    // stretch for the success below to end.
    run(2);
    bindDeviceIn_t* in;
    bindDeviceOut_t* out;
    threadShareBuf_t* buf = job(ThreadTypeBindDevice, 0, 0, &in, &out);
    // A successful automatic binding: no route, the flag set, errorCode left at 0. Identity and
    // did are filled in so that the result leads back to this client's subscription.
    in->isAuto = 1;
    std::snprintf(in->token, sizeof in->token, "%s", "tok-1");
    std::snprintf(in->uid, sizeof in->uid, "%s", "uid-1");
    std::snprintf(in->appID, sizeof in->appID, "%s", "app-1");
    std::snprintf(in->did, sizeof in->did, "%s", "did31");
    apply(buf);
    EXPECT_EQ(client_->subscribeList->autoBindFailure, 0);
    // Jobs the success may have started are waited for and dropped before the log is measured, so
    // their lines do not fall into the last stretch.
    forgetJobs();
    const std::string before = log();
    run(3);
    const std::string text = log().substr(before.size());
    // Three attempts that fail alike: one line in full, two held back. Had the success not ended
    // the old stretch, there would be none.
    EXPECT_EQ(written(text, attempt), 1u);
    EXPECT_EQ(written(text, jobStart), 1u);
}

// Saves product files directly and checks who is told. The hooks installed in SetUp turn a save
// into frames: 2002 for subscribers of a gateway, 2001 and 2004 for clients whose token has a
// device of that product.
TEST_F(CloudResultsTest, ARenamedProductReachesTheTokensClientsAndTheGatewaySubscribers) {
    // A cloud-only product of this client's token, and a gateway whose sub-device uses another.
    applyDaemonList({bound("did1", "aabbcc000001", "pkCloud")});
    TevWifiSDKUpdateSubDeviceList("AABBCC0000AA", "gw1", R"([{"subdid":"7","subProductKey":"pkSub","netStatus":"online"}])");
    // The 2002 expected below goes to this client because it subscribes to the gateway; the
    // sub-device itself is in no cloud list.
    ASSERT_EQ(TevWifiSDKSubscribeDevice(fds_[0], "AABBCC0000AA", "gw1"), 0);
    (void)received();
    const std::string named = R"({"name":"Sub sensor","entities":[{"id":0,"attrs":[{"id":0,"name":"Switch"}]}]})";

    ASSERT_EQ(TevWifiSDKSaveProductFile("pkSub", named.c_str(), "e1", "site.tev.test", 80), 0);
    auto got = received();
    ASSERT_EQ(got.size(), 1u) << "no 2004 for a product only sub-devices use";
    // subProductName was not in the sub-device list given above; it comes from the file just
    // saved.
    EXPECT_EQ(got[0].dump(), R"({"cmd":2002,"centralDevice":{"mac":"AABBCC0000AA","did":"gw1"},"subdevices":[{"subdid":"7","subProductKey":"pkSub","subProductName":"Sub sensor","netStatus":"online"}]})");

    ASSERT_EQ(TevWifiSDKSaveProductFile("pkCloud", named.c_str(), "e1", "site.tev.test", 80), 0);
    got = received();
    ASSERT_EQ(got.size(), 2u);
    // The list with the new name comes before the 2004.
    EXPECT_EQ(got[0]["cmd"], 2001);
    EXPECT_EQ(got[0]["devices"][0]["productName"], "Sub sensor");
    EXPECT_EQ(got[1]["cmd"], 2004);
    EXPECT_EQ(got[1]["productKey"], "pkCloud");
    // Only the ETag changes: 2004 without a list.
    ASSERT_EQ(TevWifiSDKSaveProductFile("pkCloud", named.c_str(), "e2", "site.tev.test", 80), 0);
    got = received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["cmd"], 2004);
    // Another user's client hears nothing of this token's products.
    TevWifiSDKUpdateClientRecord(client_, -1, nullptr, nullptr, nullptr, "uid-9", "tok-9");
    (void)received();
    // The ETag differs once more, which was enough for a 2004 a moment ago, so the silence comes
    // from the changed user and token and not from an unchanged file.
    ASSERT_EQ(TevWifiSDKSaveProductFile("pkCloud", named.c_str(), "e3", "site.tev.test", 80), 0);
    EXPECT_TRUE(received().empty());
}

}  // namespace
