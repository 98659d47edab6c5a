// The flow model: start, product-file installation, account store, validators, step
// tables, frame list, and the sign-in / sign-out answers.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "model/IoTLog.h"
#include "store/NSUserDefaults.h"
#include "store/SecureStore.h"
#include "support/IoTAppTestKit.h"
#include "support/IoTTestScreens.h"
#include "wizard/IoTStepFrame.h"

namespace iot::test {
namespace {

namespace fs = std::filesystem;
using tev::store::NSUserDefaults;

const std::string kProductJson = R"({"name":"p","product_key":"k"})";

// The whole captured line has to be equal; a message that merely contains the text does not count.
bool logged(const std::string& line) {
    for (const auto& l : IoTLogCaptured())
        if (l == line) return true;
    return false;
}

class ModelTest : public AppTest {};

// Each row spoils one argument and leaves the other two good, so a refusal can be put down to that
// one. "{not json" does not parse at all, while "[1,2]" is valid JSON but an array, which is not
// accepted as a product file.
TEST_F(ModelTest, StartRefusesMissingArgumentsAndUnusableProductFiles) {
    struct Case { std::string appId, product, json; };
    for (const auto& c : std::vector<Case>{{"", kProductKey, kProductJson},
                                           {kAppId, "", kProductJson},
                                           {kAppId, kProductKey, ""},
                                           {kAppId, kProductKey, "{not json"},
                                           {kAppId, kProductKey, "[1,2]"}}) {
        IoTLogSetCapture(true);
        EXPECT_EQ(IoTProcessModel::startWithAppID(c.appId, c.product, c.json), nullptr) << c.json;
        EXPECT_TRUE(logged("startWithAppID failed: Invalid param"));
    }
    // The arguments are judged before the SDK is called, so none of the refused starts leaves a
    // request behind.
    EXPECT_EQ(sdk_->count("startWithAppID"), 0u);
}

TEST_F(ModelTest, StartInstallsTheProductFileOnceAndStartsTheSDK) {
    auto model = IoTProcessModel::startWithAppID(kAppId, kProductKey, kProductJson);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->product1108, kProductKey);
    ASSERT_EQ(sdk_->count("startWithAppID"), 1u);
    EXPECT_EQ(sdk_->requests()[0].args["appID"], kAppId);
    fs::path file = tev::store::documentsDirectory() / "ZRNWifiSDK" / "Devices" / (kProductKey + ".json");
    std::ifstream in(file);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, kProductJson);
    // A newer file is not installed over the old one; the old one, left open to others, is
    // narrowed.
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    // The result is true although the new text is dropped: a file already in place counts as
    // success, so a caller can't tell from it which text is on disk.
    EXPECT_TRUE(IoTProcessModel::copyDataToDocument(kProductKey, R"({"newer":true})"));
    std::ifstream again(file);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), kProductJson);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // No automatic sign-in without a saved account.
    EXPECT_EQ(sdk_->count("userLoginWithUserName"), 0u);
}

// The installed file's folders are the application's own: loose levels are tightened, and a
// file another user planted there is not taken for the installed one but replaced.
TEST_F(ModelTest, InstallingTightensTheFoldersAndReplacesAPlantedFile) {
    const fs::path docs = tev::store::documentsDirectory();
    const fs::path dir = docs / "ZRNWifiSDK" / "Devices";
    fs::create_directories(dir);
    // create_directories is subject to the umask, chmod is not. Without this step the folders
    // might already be 0755 and the check at the end would prove nothing.
    for (const fs::path& p : {docs, docs / "ZRNWifiSDK", dir}) ASSERT_EQ(::chmod(p.c_str(), 0777), 0);
    const fs::path file = dir / (kProductKey + ".json");
    std::ofstream(file) << R"({"name":"planted"})";
    // Giving a file to another user needs privilege on Linux, so this assertion stops the test for
    // an ordinary user. The foreign owner is what marks the file as planted; a file of one's own
    // would be kept.
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    EXPECT_TRUE(IoTProcessModel::copyDataToDocument(kProductKey, kProductJson));
    std::ifstream in(file);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), kProductJson);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The owner proves the replacement. Writing the new text into the planted file would pass the
    // content check too, but leave it with the other user.
    EXPECT_EQ(st.st_uid, ::geteuid());
    for (const fs::path& p : {docs, docs / "ZRNWifiSDK", dir}) {
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u) << p;
    }
}

// The key becomes the file name in front of ".json", so a key with a slash could lead out of the
// Devices folder. The copy itself turns such keys down.
TEST_F(ModelTest, ProductKeysThatAreNoPlainFileNameAreRefused) {
    for (const char* key : {"../evil", "a/b", ".", ""}) EXPECT_FALSE(IoTProcessModel::copyDataToDocument(key, "{}")) << key;
    // App id and JSON are good here, so the key causes the refusal: a failed copy also ends the
    // start with a null model.
    EXPECT_EQ(IoTProcessModel::startWithAppID(kAppId, "../x", kProductJson), nullptr);
    EXPECT_TRUE(logged("Can't copy file to /Documents/Devices"));
}

TEST_F(ModelTest, AutomaticSignInRunsOnlyWithUidAndToken) {
    // request is the SDK call expected for the row, or null where no sign-in is expected. Rows two
    // and three lack the token or the uid; row four has both, but account type 0 instead of 1.
    struct Case { std::string uid, token; long type; const char* request; };
    for (const auto& c : std::vector<Case>{{"uid-1", "tok", 1, "userLoginWithUserName"},
                                           {"uid-1", "", 1, nullptr},
                                           {"", "tok", 1, nullptr},
                                           {"uid-1", "tok", 0, nullptr}}) {
        sdk_->clear();
        model_->setUsername("13800000000");
        model_->setPassword("pw-123456");
        // An empty string in the table stands for no stored value, so the setter gets nullopt and
        // not an empty uid.
        model_->setUid(c.uid.empty() ? std::optional<std::string>() : c.uid);
        model_->setToken(c.token.empty() ? std::optional<std::string>() : c.token);
        model_->setAccountType(static_cast<std::uint32_t>(c.type));
        model_->initWifiSDK(kAppId);
        if (c.request) {
            ASSERT_EQ(sdk_->count(c.request), 1u);
            EXPECT_EQ(sdk_->requestsNamed(c.request)[0].args["username"], "13800000000");
            EXPECT_EQ(sdk_->requestsNamed(c.request)[0].args["password"], "pw-123456");
            EXPECT_EQ(IoTWifiSDKPort::delegate().get(), model_.get());
        } else if (!c.uid.empty() && !c.token.empty()) {
            EXPECT_TRUE(logged("Error: can't supported other login methods"));
        } else {
            EXPECT_EQ(sdk_->count("userLoginWithUserName"), 0u);
        }
    }
}

struct RecordingDelegate : IoTProcessModelDelegate {
    std::vector<long> logins, logouts;
    void IoTProcessModelDidLogin(long r) override { logins.push_back(r); }
    void IoTProcessModelDidUserLogout(long r) override { logouts.push_back(r); }
};

TEST_F(ModelTest, SignInAnswerSavesUidAndTokenOnlyOnCompleteSuccess) {
    auto d = std::make_shared<RecordingDelegate>();
    model_->setDelegate(d);
    // The answers below are made up without a request, so the model is made the port's delegate by
    // hand to receive them.
    IoTWifiSDKPort::setDelegate(model_);
    FakeWifiSDK::answerLogin(0, "", "uid-9", "");  // success without a token
    settle();
    EXPECT_EQ(model_->uid(), "");
    FakeWifiSDK::answerLogin(9020, "用户名或密码错误", "", "");
    settle();
    FakeWifiSDK::answerLogin(0, "", "uid-9", "tok-9");
    settle();
    EXPECT_EQ(model_->uid(), "uid-9");
    EXPECT_EQ(model_->token(), "tok-9");
    // The answer without a token is reported as 0 just like the full success, so the result alone
    // does not tell a delegate that an account was saved. The error 9020 reaches it as -1, and its
    // text goes to the log.
    EXPECT_EQ(d->logins, (std::vector<long>{0, -1, 0}));
    EXPECT_TRUE(logged("-----------------------> UserLogin errorMassage:用户名或密码错误"));
    for (const auto& l : IoTLogCaptured()) EXPECT_EQ(l.find("tok-9"), std::string::npos) << l;
}

TEST_F(ModelTest, SignOutClearsTheAccountOnlyOnSuccess) {
    auto d = std::make_shared<RecordingDelegate>();
    model_->setDelegate(d);
    saveAccount();
    model_->logout();
    ASSERT_EQ(sdk_->count("userLogout"), 1u);
    EXPECT_EQ(sdk_->requestsNamed("userLogout")[0].args["uid"], "uid-1");
    FakeWifiSDK::answerLogout(8002);
    settle();
    // A refused sign-out must leave the account whole; clearing it at the request instead of at
    // the answer would fail here.
    EXPECT_TRUE(model_->isRegisteredUser());
    FakeWifiSDK::answerLogout(0);
    settle();
    EXPECT_FALSE(model_->isRegisteredUser());
    EXPECT_EQ(model_->accountType(), 0);
    EXPECT_EQ(model_->username(), "");
    EXPECT_EQ(model_->password(), "");
    EXPECT_EQ(d->logouts, (std::vector<long>{8002, 0}));
}

TEST_F(ModelTest, SecretsLiveInTheSecureStoreAndMoveThereFromTheDefaults) {
    saveAccount("a@b.com", "pw-planted-77", "uid-1", "tok-planted-77");
    auto& defaults = NSUserDefaults::standardUserDefaults();
    EXPECT_EQ(defaults.stringForKey("IoTConfigUserName"), "a@b.com");
    EXPECT_EQ(defaults.stringForKey("IoTConfigUid"), "uid-1");
    EXPECT_EQ(defaults.integerForKey("IoTConfigAccountType"), 1);
    EXPECT_FALSE(defaults.stringForKey("IoTConfigPassword"));
    // The file itself is searched as well: the check above covers one key, while a secret stored
    // under another key would still show up in the text.
    std::ifstream f(defaults.file());
    std::string all((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(all.find("pw-planted-77"), std::string::npos);
    EXPECT_EQ(all.find("tok-planted-77"), std::string::npos);
    // An earlier version kept the token in the defaults.
    model_->setToken(std::nullopt);
    defaults.setString("IoTConfigToken", "old-token");
    // Reading is what moves the token. This first call finds it in the defaults, since the secure
    // store was just cleared, and removes it there; the second call below has to get it from the
    // secure store.
    EXPECT_EQ(model_->token(), "old-token");
    EXPECT_FALSE(defaults.stringForKey("IoTConfigToken"));
    EXPECT_EQ(model_->token(), "old-token");
}

// Eleven digits starting with 13, 15, 17 or 18 pass; 12 and 14 do not. Rows with ten and twelve
// digits pin the length from both sides, and a country prefix or a letter spoils a good number.
TEST_F(ModelTest, PhoneRules) {
    struct Case { const char* text; bool ok; };
    for (const auto& c : std::vector<Case>{{"13812345678", true}, {"15012345678", true}, {"17012345678", true},
                                           {"18012345678", true}, {"12012345678", false}, {"14012345678", false},
                                           {"1381234567", false}, {"138123456789", false}, {"+8613812345678", false},
                                           {"", false}, {"1381234567a", false}})
        EXPECT_EQ(model_->validatePhone(c.text), c.ok) << c.text;
}

// The endings that pass here are .com, .cn and .net in lower case; .org and .COM are refused. The
// dot before the ending is required, as are a single @ and a name before it, while non-ASCII
// letters are accepted on both sides.
TEST_F(ModelTest, EmailRules) {
    struct Case { const char* text; bool ok; };
    for (const auto& c : std::vector<Case>{{"first.last@example.com", true}, {"a@mail.example.com.cn", true},
                                           {"a@b.cn", true}, {"a+b@c-d.net", true}, {"用户@例子.com", true},
                                           {"a@b.org", false}, {"a@b.COM", false}, {"a@bcom", false},
                                           {"@b.com", false}, {"a@@b.com", false}, {"", false}})
        EXPECT_EQ(model_->validateEmail(c.text), c.ok) << c.text;
}

TEST_F(ModelTest, PasswordRule) {
    struct Case { std::string text; bool ok; };
    // The literals with a control character are split because a hex escape takes every hex digit
    // that follows: "\x09b" would be the single byte 0x9b, not a tab and a b. Tab, space,
    // non-ASCII and empty text are refused, but 0x10 passes, so the rule is not a test for
    // printable characters.
    for (const auto& c : std::vector<Case>{{"abcDEF123~", true}, {"with space", false}, {"密码abc", false},
                                           {"", false}, {std::string("a\x09" "b"), false}, {std::string("a\x10" "b"), true},
                                           {"!#$%&'()*+,-./:;<=>?@[]^_`{|}", true}})
        EXPECT_EQ(model_->validatePassword(c.text), c.ok) << c.text;
}

TEST_F(ModelTest, StepTablesHaveTextRectanglesOnlyInAnarrowWindow) {
    tev::ui::UIWindow w;
    w.resize(320, 568);
    // The tables depend on the width of the key window, so the 320 wide window has to be key
    // before they are asked for.
    w.makeKeyAndVisible();
    auto steps = IoTProcessModel::generalSteps();
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[1].text, "搜索设备");
    EXPECT_EQ(steps[2].frames, QRect(166, 47, 295, 21));
    for (const auto& s : steps) EXPECT_FALSE(s.image.isNull()) << s.text;
    auto ap = IoTProcessModel::softAPSteps();
    ASSERT_EQ(ap.size(), 2u);
    EXPECT_EQ(ap[0].text, "选择设备热点");
    EXPECT_EQ(ap[0].frames, QRect(86, 47, 295, 21));
    tev::ui::UIScreen::setBounds(QSize(375, 667));
    tev::ui::UIWindow wide;
    wide.resize(375, 667);
    wide.makeKeyAndVisible();
    // Guards the loop below: with a key window still 320 wide the tables would rightly have
    // rectangles, and the failure would mislead.
    ASSERT_NE(tev::ui::UIApplication::sharedApplication().keyWindow()->width(), 320);
    for (const auto& s : IoTProcessModel::generalSteps()) EXPECT_EQ(s.frames, QRect()) << s.text;
}

TEST_F(ModelTest, RootScreensComeFromTheRegisteredMakers) {
    // The model knows its screens only through the registry, so a screen module can change
    // (or be replaced) without it.
    auto login = std::make_shared<NamedPage>("login");
    auto list = std::make_shared<NamedPage>("list");
    // The maker hands out the page captured here, so the comparison below is one of identity: the
    // model passes the maker's page on as it is.
    IoTScreens::makers().login = [login] { return login; };
    IoTScreens::makers().deviceList = [list] { return list; };
    EXPECT_EQ(model_->loginController(), login);
    EXPECT_EQ(model_->deviceListController(), list);
    IoTScreens::makers().deviceList = nullptr;
    EXPECT_EQ(model_->deviceListController(), nullptr);
    auto lines = IoTLogCaptured();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "screen not available: IoTDeviceList"), lines.end());
}

TEST_F(ModelTest, StepFrameListKeepsOneEntryPerFrame) {
    auto a = IoTStepFrame::initWithRootViewController(std::make_shared<tev::ui::UIViewController>());
    auto b = IoTStepFrame::initWithRootViewController(std::make_shared<tev::ui::UIViewController>());
    model_->addStepFrame(a);
    // Adding the same frame again changes nothing; the single removal of a further down has to
    // empty the list, which a second entry would prevent.
    model_->addStepFrame(a);
    EXPECT_EQ(model_->stepFrames().size(), 1u);
    model_->removeStepFrame(b);
    EXPECT_EQ(model_->stepFrames().size(), 1u);
    model_->removeStepFrame(a);
    EXPECT_TRUE(model_->stepFrames().empty());
}

TEST_F(ModelTest, EveryImageTheScreensLookUpResolves) {
    for (const char* name : {"device-12", "device-13", "device-29", "device-37", "1105连接设备1-1", "1105连接设备2-1",
                             "device_list-31", "device_list-32", "device_list-34", "logout_icon", "return_icon",
                             "menu_88", "menu_88-02", "menu_senior", "menu_88-03", "menu_88-04", "fault_tips_box",
                             "switch_off", "switch_on", "step", "step-08", "step-13", "step-15", "step-17", "step-18"})
        EXPECT_FALSE(IoTProcessModel::imageWithFileName(name).isNull()) << name;
    // The counter-check: an unknown name gives a null image, so the checks above can really fail
    // when a picture is missing.
    EXPECT_TRUE(IoTProcessModel::imageWithFileName("no-such-image").isNull());
}

TEST_F(ModelTest, CentralDeviceStartChecksItsProducts) {
    auto p = [](const char* ck, const char* cd, const char* sk, const char* sd) {
        return tev::Value{{"CentralDevice", {{"ProductKey", ck}, {"Data", cd}}}, {"SubDevice", {{"ProductKey", sk}, {"Data", sd}}}};
    };
    EXPECT_EQ(IoTProcessModel::startWithAppID(kAppId, p("a", "{}", "", "{}")), nullptr);
    EXPECT_TRUE(logged("startWithAppID failed: invalid products"));
    // Both keys are "a" and the sub device's data is broken JSON as well, yet the log has to name
    // the equal keys, so that check speaks first.
    EXPECT_EQ(IoTProcessModel::startWithAppID(kAppId, p("a", "{}", "a", "{1}")), nullptr);
    EXPECT_TRUE(logged("startWithAppID failed: central product can't equal to sub product"));
    auto m = IoTProcessModel::startWithAppID(kAppId, p("central", "{\"c\":1}", "sub", "{\"s\":1}"));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->product1108, "central");
    EXPECT_EQ(m->subProduct, "sub");
}

}  // namespace
}  // namespace iot::test
