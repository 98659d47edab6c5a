// Account requests of the facade: each checks its arguments, sends one channel request and
// returns; refusals enter the same result entry point as the daemon's answer would.
#include <chrono>

#include "clock/clock.h"
#include "interfaces/TevUserInfo.h"
#include "interfaces/TevWifiSDK.h"
#include "interfaces/TevWifiSDKRequest.h"
#include "plugins/TevPhoneInfo.h"
#include "plugins/TevSDKClientLog.h"
#include "plugins/TevWifiError.h"
#include "tool/TevWifiErrorCode.h"

using namespace tev::sdkreq;

namespace {

// Channel texts of the account kinds (none for any other value).
std::optional<std::string> userTypeText(std::int64_t type) {
    switch (type) {
    // A normal account travels as "username", not as "normal". registerUser, resetPassword and
    // transAnonymousUser refuse a type that has no text here, so a new account kind needs a case
    // before they accept it.
    case TevUserNormal: return "username";
    case TevUserPhone: return "phone";
    case TevUserEmail: return "email";
    default: return std::nullopt;
    }
}

// The kinds listed here must match those in thirdTypeRecordName. If one were added only here, its
// login would be sent while the log record carried a null user_type.
std::optional<std::string> thirdTypeText(std::int64_t type) {
    switch (type) {
    case TevThirdBAIDU: return "baidu";
    case TevThirdSINA: return "sina";
    case TevThirdQQ: return "qq";
    case TevThirdWeChat: return "wechat";
    default: return std::nullopt;
    }
}

// Returns string literals, so the pointer stays valid for good. An unknown type gives nullptr,
// which the caller must test before it builds a value from it.
const char* thirdTypeRecordName(std::int64_t type) {
    switch (type) {
    case TevThirdBAIDU: return "TevThirdBAIDU";
    case TevThirdSINA: return "TevThirdSINA";
    case TevThirdQQ: return "TevThirdQQ";
    case TevThirdWeChat: return "TevThirdWeChat";
    default: return nullptr;
    }
}

// The phone id is the anonymous account's credential: records and log lines never show it.
constexpr const char* kMaskedPhoneId = "******";

}  // namespace

// Converts the wall clock's time since its epoch to seconds in a double, so parts of a second
// survive: 1500 ms becomes 1.5. Registration and the logins hand it to send beside the request,
// not as one of the request's keys.
tev::Value tev::sdkreq::timeStampInfo() {
    double now = std::chrono::duration<double>(tev::clock::wallNow().time_since_epoch()).count();
    return tev::Value{{"ts", now}};
}

// Only the first preferred language counts, and it must match exactly. A list of "en-US",
// "zh-Hans-CN" gives "en", and so does a plain "zh-Hans". The emptiness test has to come first
// because front() on an empty vector is undefined; an empty list also gives "en".
std::string tevGetLanguage() {
    std::vector<std::string> langs = tevPreferredLanguages();
    return !langs.empty() && langs.front() == "zh-Hans-CN" ? "zh-cn" : "en";
}

// The channel is tested before the argument, so with no channel and no secret the caller gets
// TEV_SDK_CLIENT_NOT_AUTHEN. A refusal calls the result method directly, which means it runs
// before this method returns; most requests below follow the same pattern.
void TevWifiSDK::getCaptchaCode(const TevText& appSecret) {
    TEV_CLIENT_LOG_TRACE("start => appSecret: %s", masked(appSecret));
    if (!channelReady()) {
        onDidGetCaptchaCode(TEV_SDK_CLIENT_NOT_AUTHEN, std::nullopt, "", "", "");
    } else if (empty(appSecret)) {
        // empty() has to hold for a missing text as well as a blank one, since the sending branch
        // dereferences the optional without another test.
        onDidGetCaptchaCode(TEV_SDK_PARAM_INVALID, std::nullopt, "", "", "");
    } else {
        send(tev::Value{{"cmd", 1063}, {"sn", 0}, {"appSecret", *appSecret}});
    }
    TEV_CLIENT_LOG_TRACE("end");
}

// This form proves the caller with a token and a solved captcha, and sends command 1065. The
// overload with two arguments sends 1071 on the strength of the app secret and carries neither
// captcha nor language.
void TevWifiSDK::requestSendPhoneSMSCode(const TevText& token, const TevText& captchaId, const TevText& captchaCode,
                                         const TevText& phone) {
    TEV_CLIENT_LOG_TRACE("start => token: %s, captchaId: %s, captchaCode: %s, phone: %s", masked(token),
                         show(captchaId), masked(captchaCode), show(phone));
    // Refusals report the token they were called with, so it is unwrapped before the checks, when
    // it may still be missing; a missing token is reported as "".
    const std::string given = token.value_or("");
    if (!channelReady()) {
        onDidRequestSendPhoneSMSCode(TEV_SDK_CLIENT_NOT_AUTHEN, std::nullopt, given);
    } else if (empty(token) || empty(captchaId) || empty(captchaCode) || empty(phone)) {
        onDidRequestSendPhoneSMSCode(TEV_SDK_PARAM_INVALID, std::nullopt, given);
    } else {
        // The token goes out twice: as a key of the request, and as the last argument of send,
        // which keeps it beside the request just as the refusals carry it in their result.
        send(tev::Value{{"cmd", 1065},
                        {"sn", 0},
                        {"token", *token},
                        {"captchaId", *captchaId},
                        {"captchaCode", *captchaCode},
                        {"phone", *phone},
                        {"lang", tevGetLanguage()}},
             std::nullopt, tev::Value(*token));
    }
    TEV_CLIENT_LOG_TRACE("end");
}

// Shares its result method with the captcha form. There is no token to report here, so the
// refusals pass an empty one.
void TevWifiSDK::requestSendPhoneSMSCode(const TevText& appSecret, const TevText& phone) {
    TEV_CLIENT_LOG_TRACE("start => appSecret: %s, phone: %s", masked(appSecret), show(phone));
    if (!channelReady()) {
        onDidRequestSendPhoneSMSCode(TEV_SDK_CLIENT_NOT_AUTHEN, std::nullopt, "");
    } else if (empty(appSecret) || empty(phone)) {
        onDidRequestSendPhoneSMSCode(TEV_SDK_PARAM_INVALID, std::nullopt, "");
    } else {
        send(tev::Value{{"cmd", 1071}, {"sn", 0}, {"appSecret", *appSecret}, {"phone", *phone}});
    }
    TEV_CLIENT_LOG_TRACE("end");
}

// Tells its result by code alone: unlike the request that sends the SMS, a refusal here does not
// name the token, so a caller with several checks under way cannot tell them apart by it.
void TevWifiSDK::verifyPhoneSMSCode(const TevText& token, const TevText& verifyCode, const TevText& phone) {
    TEV_CLIENT_LOG_TRACE("start => token: %s, verifyCode: %s, phone: %s", masked(token), masked(verifyCode),
                         show(phone));
    if (!channelReady()) {
        onDidVerifyPhoneSMSCode(TEV_SDK_CLIENT_NOT_AUTHEN, std::nullopt);
    } else if (empty(phone) || empty(token) || empty(verifyCode)) {
        onDidVerifyPhoneSMSCode(TEV_SDK_PARAM_INVALID, std::nullopt);
    } else {
        send(tev::Value{
            {"cmd", 1067}, {"sn", 0}, {"token", *token}, {"phone", *phone}, {"verifyCode", *verifyCode}});
    }
    TEV_CLIENT_LOG_TRACE("end");
}

// Common path of all registrations; the older forms below only fix the account type and the code.
// The result arrives through onDidRegisteredUser, whether the request was refused here or
// answered.
void TevWifiSDK::registerUser(const TevText& username, const TevText& password, const TevText& verifyCode,
                              std::int64_t accountType) {
    TEV_CLIENT_LOG_TRACE("start => username: %s, password: %s, verifyCode: %s, accountType: %lld", show(username),
                         masked(password), masked(verifyCode), static_cast<long long>(accountType));
    std::optional<std::string> userType = userTypeText(accountType);
    // Indexed by the account type itself, so the order of the names must follow the enumerators'
    // values, counted from zero. The test of userType below keeps any other number from reaching
    // the array.
    static const char* const kRecordNames[] = {"TevUserNormal", "TevUserPhone", "TevUserEmail"};
    if (userType) {
        // Written before the checks, so the record marks an attempt and not an accepted request: a
        // registration refused for an empty password is recorded too. Attempts with an unknown
        // type are left out.
        tevClientLogBIZ("user_register_start", tevBizResultName(0),
                        {{"username", username.value_or("")}, {"user_type", kRecordNames[accountType]}});
    }
    auto refuse = [&](long code) { onDidRegisteredUser(code, std::nullopt, "", "", tev::Value()); };
    // This test comes before the channel test, unlike in the other requests. With no channel, a
    // phone registration without a code is refused with TEV_SDK_PARAM_INVALID, while an email
    // registration gets TEV_SDK_CLIENT_NOT_AUTHEN.
    if (accountType == TevUserPhone && empty(verifyCode)) {
        refuse(TEV_SDK_PARAM_INVALID);
    } else if (!channelReady()) {
        refuse(TEV_SDK_CLIENT_NOT_AUTHEN);
    } else if (!userType || empty(username) || empty(password)) {
        refuse(TEV_SDK_PARAM_INVALID);
    } else {
        tev::Value req = {{"cmd", 1053},       {"sn", 0},           {"userType", *userType},
                          {"username", *username}, {"password", *password}, {"lang", tevGetLanguage()}};
        // Tests presence, not content: an email registration with a code of "" sends an empty
        // verifyCode, while one with no code sends no such key. The phone kind has a non-empty
        // code by this point.
        if (verifyCode) req["verifyCode"] = *verifyCode;
        send(req, std::nullopt, timeStampInfo());
    }
    TEV_CLIENT_LOG_TRACE("end");
}

// The phone id serves as the username and no password is sent. The id is fetched before the
// channel is tested, so that call happens even when the login is then refused.
void TevWifiSDK::userLoginAnonymous() {
    TEV_CLIENT_LOG_TRACE("start");
    std::string phoneId = tevWifiSDKPhoneId();
    tevClientLogBIZ("user_login_start", tevBizResultName(0),
                    {{"username", kMaskedPhoneId}, {"user_type", "TevUserAnonymous"}});
    if (!channelReady()) {
        onDidUserLogin(TEV_SDK_CLIENT_NOT_AUTHEN, std::nullopt, "", "", tev::Value());
    } else if (phoneId.empty()) {
        // A missing id is not the caller's mistake, as the method takes no arguments, and it has
        // its own code, TEV_SDK_PARAM_FORM_INVALID, where the other logins report
        // TEV_SDK_PARAM_INVALID.
        TEV_CLIENT_LOG_ERROR("Error: phone id could not be generated.");
        onDidUserLogin(TEV_SDK_PARAM_FORM_INVALID, std::nullopt, "", "", tev::Value());
    } else {
        send(tev::Value{{"cmd", 1051},
                        {"sn", 0},
                        {"userType", "anonymous"},
                        {"username", phoneId},
                        {"lang", tevGetLanguage()}},
             std::nullopt, timeStampInfo());
    }
    TEV_CLIENT_LOG_TRACE("end");
}

// The user type is fixed to "username" in both the record and the request, whatever the text looks
// like. The three kinds of login share command 1051 and onDidUserLogin; the daemon can tell them
// apart by userType.
void TevWifiSDK::userLogin(const TevText& username, const TevText& password) {
    TEV_CLIENT_LOG_TRACE("start => username: %s, password: %s", show(username), masked(password));
    tevClientLogBIZ("user_login_start", tevBizResultName(0),
                    {{"username", username.value_or("")}, {"user_type", "TevUserNormal"}});
    if (!channelReady()) {
        onDidUserLogin(TEV_SDK_CLIENT_NOT_AUTHEN, std::nullopt, "", "", tev::Value());
    } else if (empty(username) || empty(password)) {
        TEV_CLIENT_LOG_ERROR("Error: username or password could not be empty.");
        onDidUserLogin(TEV_SDK_PARAM_INVALID, std::nullopt, "", "", tev::Value());
    } else {
        send(tev::Value{{"cmd", 1051},
                        {"sn", 0},
                        {"userType", "username"},
                        {"username", *username},
                        {"password", *password},
                        {"lang", tevGetLanguage()}},
             std::nullopt, timeStampInfo());
    }
    TEV_CLIENT_LOG_TRACE("end");
}

// Reuses the fields of the password login: the uid travels as username and the third party's token
// as password, with thirdAccountType naming the provider. The token is therefore as secret as a
// password and is masked in the trace line.
void TevWifiSDK::userLoginWithThirdAccount(std::int64_t thirdAccountType, const TevText& uid, const TevText& token) {
    TEV_CLIENT_LOG_TRACE("start => thirdAccountType: %lld, uid: %s, token: %s",
                         static_cast<long long>(thirdAccountType), show(uid), masked(token));
    const char* recordName = thirdTypeRecordName(thirdAccountType);
    // The record is written before the type is checked, so an unknown type appears with a null
    // user_type. Both arms of the conditional are made tev::Value because a null char pointer must
    // not be turned into text.
    tevClientLogBIZ("user_login_start", tevBizResultName(0),
                    {{"username", uid.value_or("")},
                     {"user_type", recordName ? tev::Value(recordName) : tev::Value()}});
    std::optional<std::string> typeText = thirdTypeText(thirdAccountType);
    if (!channelReady()) {
        onDidUserLogin(TEV_SDK_CLIENT_NOT_AUTHEN, std::nullopt, "", "", tev::Value());
    } else if (!typeText || empty(uid) || empty(token)) {
        onDidUserLogin(TEV_SDK_PARAM_INVALID, std::nullopt, "", "", tev::Value());
    } else {
        send(tev::Value{{"cmd", 1051},
                        {"sn", 0},
                        {"userType", "thirdAccount"},
                        {"thirdAccountType", *typeText},
                        {"username", *uid},
                        {"password", *token},
                        {"lang", tevGetLanguage()}},
             std::nullopt, timeStampInfo());
    }
    TEV_CLIENT_LOG_TRACE("end");
}

// Logging out is settled locally: nothing is sent, neither the channel nor the uid is checked, and
// success is reported before the method returns. The uid serves only the trace line.
void TevWifiSDK::userLogout(const TevText& uid) {
    TEV_CLIENT_LOG_TRACE("start => uid: %s", show(uid));
    onDidUserLogout(0, "Success");
    TEV_CLIENT_LOG_TRACE("end");
}

// Changes a password for someone who holds a token and knows the old password. resetPassword
// covers the case without either; both report through onDidChangeUserPassword, so a listener
// cannot tell from the method which of the two was asked for.
void TevWifiSDK::changeUserPassword(const TevText& token, const TevText& oldPassword, const TevText& newPassword) {
    TEV_CLIENT_LOG_TRACE("start => token: %s, oldPassword: %s, newPassword: %s", masked(token), masked(oldPassword),
                         masked(newPassword));
    if (!channelReady()) {
        onDidChangeUserPassword(TEV_SDK_CLIENT_NOT_AUTHEN, std::nullopt);
    } else if (empty(token) || empty(oldPassword) || empty(newPassword)) {
        onDidChangeUserPassword(TEV_SDK_PARAM_INVALID, std::nullopt);
    } else {
        send(tev::Value{{"cmd", 1057},
                        {"sn", 0},
                        {"token", *token},
                        {"newPassword", *newPassword},
                        {"oldPassword", *oldPassword}});
    }
    TEV_CLIENT_LOG_TRACE("end");
}

void TevWifiSDK::resetPassword(const TevText& username, const TevText& verifyCode, const TevText& newPassword,
                               std::int64_t accountType) {
    TEV_CLIENT_LOG_TRACE("start => username: %s, verifyCode: %s, newPassword: %s, accountType: %lld",
                         show(username), masked(verifyCode), masked(newPassword),
                         static_cast<long long>(accountType));
    std::optional<std::string> userType = userTypeText(accountType);
    if (!channelReady()) {
        onDidChangeUserPassword(TEV_SDK_CLIENT_NOT_AUTHEN, std::nullopt);
    } else if (accountType == TevUserPhone && (empty(verifyCode) || empty(newPassword))) {
        onDidChangeUserPassword(TEV_SDK_PARAM_INVALID, std::nullopt);
    } else if (empty(username) || !userType) {
        onDidChangeUserPassword(TEV_SDK_PARAM_INVALID, std::nullopt);
    } else {
        tev::Value req = {{"cmd", 1055}, {"sn", 0}, {"userType", *userType}, {"username", *username}};
        // Values the caller left out produce no key at all. A reset by email alone sends just cmd,
        // sn, userType "email" and username.
        if (verifyCode) req["verifyCode"] = *verifyCode;
        if (newPassword) req["newPassword"] = *newPassword;
        send(req);
    }
    TEV_CLIENT_LOG_TRACE("end");
}

// One command, 1059, serves two jobs that may be combined: binding a phone or email, and replacing
// the profile details. Which keys are sent depends on whether additionalInfo is given and whether
// the type is phone or email.
void TevWifiSDK::changeUserInfo(const TevText& token, const TevText& username, const TevText& SMSVerifyCode,
                                std::int64_t accountType, const std::shared_ptr<TevUserInfo>& additionalInfo) {
    TEV_CLIENT_LOG_TRACE("start => token: %s, username: %s, SMSVerifyCode: %s, accountType: %lld, additionalInfo: %s",
                         masked(token), show(username), masked(SMSVerifyCode), static_cast<long long>(accountType),
                         additionalInfo ? additionalInfo->description().c_str() : "(null)");
    std::optional<std::string> userType;
    // userTypeText is not used because a normal account has nothing to bind here. TevUserNormal
    // leaves the type unset, which is accepted only together with additionalInfo.
    if (accountType == TevUserPhone) userType = "phone";
    if (accountType == TevUserEmail) userType = "email";
    const std::string typeForResult = userType.value_or("");
    auto refuse = [&](long code) { onDidChangeUserInfo(code, std::nullopt, typeForResult); };
    if (!channelReady()) {
        refuse(TEV_SDK_CLIENT_NOT_AUTHEN);
    } else if (!additionalInfo && ((accountType == TevUserPhone && empty(SMSVerifyCode)) || empty(username) ||
                                   !userType)) {
        refuse(TEV_SDK_PARAM_INVALID);
    } else if (!token) {
        refuse(TEV_SDK_PARAM_INVALID);
    } else if (additionalInfo && (!additionalInfo->name() || !additionalInfo->address() ||
                                  !additionalInfo->lang() || !additionalInfo->remark())) {
        refuse(TEV_SDK_PARAM_INVALID);
    } else {
        tev::Value req = {{"cmd", 1059}, {"sn", 0}, {"token", *token}};
        if (additionalInfo) {
            req["additionalInfo"] = tev::Value{{"name", *additionalInfo->name()},
                                               {"gender", tevGenderText(additionalInfo->userGender())},
                                               {"address", *additionalInfo->address()},
                                               {"lang", *additionalInfo->lang()},
                                               {"remark", *additionalInfo->remark()},
                                               {"birthday", tevFormatBirthday(additionalInfo->birthday())}};
        }
        // With no phone or email type, the username argument is ignored and the request changes
        // the profile only. The code is added for phones alone, so one given with an email is
        // dropped.
        if (userType) {
            req["userType"] = *userType;
            req["username"] = username.value_or("");
            if (accountType == TevUserPhone) req["verifyCode"] = SMSVerifyCode.value_or("");
        }
        send(req);
    }
    TEV_CLIENT_LOG_TRACE("end");
}

// Refusals pass a null user object to the result method, so whoever handles the result must look
// at the code before using the user.
void TevWifiSDK::getUserInfo(const TevText& token) {
    TEV_CLIENT_LOG_TRACE("start => token: %s", masked(token));
    if (!channelReady()) {
        onDidGetUserInfo(TEV_SDK_CLIENT_NOT_AUTHEN, std::nullopt, nullptr);
    } else if (empty(token)) {
        onDidGetUserInfo(TEV_SDK_PARAM_INVALID, std::nullopt, nullptr);
    } else {
        // No "sn" key of its own: the channel adds it.
        send(tev::Value{{"cmd", 1069}, {"token", *token}});
    }
    TEV_CLIENT_LOG_TRACE("end");
}

// Turns the anonymous account behind the token into a named one, so it needs the token as well as
// everything a registration needs. Here the channel is tested first, even for a phone account
// without a code.
void TevWifiSDK::transAnonymousUser(const TevText& token, const TevText& username, const TevText& password,
                                    const TevText& verifyCode, std::int64_t accountType) {
    TEV_CLIENT_LOG_TRACE("start => token: %s, username: %s, password: %s, verifyCode: %s, accountType: %lld",
                         masked(token), show(username), masked(password), masked(verifyCode),
                         static_cast<long long>(accountType));
    std::optional<std::string> userType = userTypeText(accountType);
    if (!channelReady()) {
        onDidTransAnonymousUser(TEV_SDK_CLIENT_NOT_AUTHEN, std::nullopt);
    } else if (accountType == TevUserPhone && empty(verifyCode)) {
        onDidTransAnonymousUser(TEV_SDK_PARAM_INVALID, std::nullopt);
    } else if (empty(token) || empty(username) || empty(password) || !userType) {
        onDidTransAnonymousUser(TEV_SDK_PARAM_INVALID, std::nullopt);
    } else {
        tev::Value req = {{"cmd", 1061},           {"sn", 0},           {"token", *token},
                          {"userType", *userType}, {"username", *username}, {"password", *password}};
        // A blank code is left out as if it had not been given, whereas registerUser sends it as
        // an empty text.
        if (!empty(verifyCode)) req["verifyCode"] = *verifyCode;
        send(req);
    }
    TEV_CLIENT_LOG_TRACE("end");
}

// ---- older forms ----------------------------------------------------------------------

void TevWifiSDK::registerUser(const TevText& username, const TevText& password) {
    registerUser(username, password, std::nullopt, TevUserNormal);
}

void TevWifiSDK::registerUserByEmail(const TevText& email, const TevText& password) {
    registerUser(email, password, std::nullopt, TevUserEmail);
}

// The phone type makes the code compulsory, so a blank one is refused before the channel is looked
// at.
void TevWifiSDK::registerUserByPhoneAndCode(const TevText& phone, const TevText& password, const TevText& code) {
    registerUser(phone, password, code, TevUserPhone);
}

void TevWifiSDK::userLoginWithUserName(const TevText& username, const TevText& password) {
    userLogin(username, password);
}

void TevWifiSDK::userLoginWithThirdAccountType(std::int64_t thirdAccountType, const TevText& uid,
                                               const TevText& token) {
    // Only 1 and 2 are passed on; every other number becomes TevThirdBAIDU. A call with 9 is thus
    // treated as that provider and is not refused for its type, as it could be in
    // userLoginWithThirdAccount.
    std::int64_t type = (thirdAccountType == 1 || thirdAccountType == 2) ? thirdAccountType : TevThirdBAIDU;
    userLoginWithThirdAccount(type, uid, token);
}

void TevWifiSDK::changeUserPasswordByCode(const TevText& phone, const TevText& code, const TevText& newPassword) {
    resetPassword(phone, code, newPassword, TevUserPhone);
}

// With neither code nor new password, this only asks for a reset; the result comes through
// onDidChangeUserPassword although no new password was supplied.
void TevWifiSDK::changeUserPasswordByEmail(const TevText& email) {
    resetPassword(email, std::nullopt, std::nullopt, TevUserEmail);
}

void TevWifiSDK::legacyChangeUserInfo(const TevText& token, const TevText& username, const TevText& verifyCode,
                                      std::int64_t accountType, const std::shared_ptr<TevUserInfo>& additionalInfo) {
    // Numbers other than 0 and 2 count as a phone account: 7 becomes TevUserPhone and then needs a
    // username and an SMS code, unless additionalInfo is given.
    std::int64_t type = (accountType == 0 || accountType == 2) ? accountType : TevUserPhone;
    changeUserInfo(token, username, verifyCode, type, additionalInfo);
}

void TevWifiSDK::transAnonymousUserToNormalUser(const TevText& token, const TevText& userName,
                                                const TevText& password) {
    transAnonymousUser(token, userName, password, std::nullopt, TevUserNormal);
}

// The code is compulsory here, while the normal-user form passes none; transAnonymousUser makes
// that distinction by the account type.
void TevWifiSDK::transAnonymousUserToPhoneUser(const TevText& token, const TevText& phone, const TevText& password,
                                               const TevText& code) {
    transAnonymousUser(token, phone, password, code, TevUserPhone);
}
