/*
 * Declares the HTTP side of the cloud workers as free functions grouped by result type. Apart from
 * the e-mail check and the request counter, they return void, so a worker learns the outcome only
 * from the record it passed in. The cloud endpoints come in as a pointer to const and the record
 * as a writable pointer, both supplied by the caller. Credentials, tokens and ids are passed as
 * arguments on every call, so the caller has to keep the user token between calls. Almost all the
 * text arguments are plain const char* in a row, so the compiler cannot catch two that are
 * swapped.
 */
#pragma once
// The OpenAPI calls of the cloud workers: accounts, codes, user information, bindings, bound
// devices, push channels and product files. Each call takes the job's copy of the cloud
// endpoints and its output record, checks its arguments (8006 without a request), sends one
// request (two for the calls that first fetch an application token) and leaves its result in
// the record. Calls that carry a password, a code or a token go over verified TLS only.
#include "coreData/daemonState.h"
#include "coreData/threadShare.h"

// The unit is whole seconds, so convert it before handing it to an interface that counts
// milliseconds: 60 becomes 60000. As a namespace-scope constexpr it has internal linkage, so
// several sources can include this header without a duplicate definition.
constexpr int kTevOpenAPITimeoutSec = 60;

// 1 when the text is a plausible e-mail address (see the rules in the source), else 0.
int isEmail(const char* email);

// Accounts, codes and user information.
void createUserByhttpBody(const cloudServiceInfo_t* cloud, userRegisterAndLoginOut_t* out, const char* appID,
                          const char* body);
// The account is identified by uid and token together with src, and no password is passed. It
// shares its record type with the other register and login calls, so one result path can serve
// them all.
void TevWifiSDKHttpThirdAccountCreateUser(const cloudServiceInfo_t* cloud, userRegisterAndLoginOut_t* out,
                                          const char* appID, const char* uid, const char* token, const char* src,
                                          const char* lang);
// Here phoneID stands where the other calls take a user name or phone number, and there is no
// password or code argument.
void TevWifiSDKHttpAnonymousUserCreateAndLogin(const cloudServiceInfo_t* cloud, userRegisterAndLoginOut_t* out,
                                               const char* appID, const char* phoneID, const char* lang);
void TevWifiSDKHttpUserRegisterByUsername(const cloudServiceInfo_t* cloud, userRegisterAndLoginOut_t* out,
                                          const char* appID, const char* username, const char* password,
                                          const char* lang);
// The only one of the register calls that also takes a code, so the caller must have that code in
// hand before calling.
void TevWifiSDKHttpUserRegisterByphone(const cloudServiceInfo_t* cloud, userRegisterAndLoginOut_t* out,
                                       const char* appID, const char* phone, const char* password, const char* code,
                                       const char* lang);
void TevWifiSDKHttpUserRegisterByEmail(const cloudServiceInfo_t* cloud, userRegisterAndLoginOut_t* out,
                                       const char* appID, const char* email, const char* password, const char* lang);
// There is a single username argument and no separate phone or e-mail variant of this call, so
// whatever identifies the user goes in that one string.
void TevWifiSDKHttpUserLogin(const cloudServiceInfo_t* cloud, userRegisterAndLoginOut_t* out, const char* appID,
                             const char* username, const char* password, const char* lang);
// Both conversion calls take the token of an existing user as well as the new credentials, and
// they report through their own record type rather than the register and login one.
void TevWifiSDKHttpAnonymousUserTransToUserNameAndPassword(const cloudServiceInfo_t* cloud,
                                                           anonymousUsersTransOut_t* out, const char* appID,
                                                           const char* token, const char* username,
                                                           const char* password);
// Argument order is phone, password, code, the same as in registration by phone.
void TevWifiSDKHttpAnonymousTransToPhoneUser(const cloudServiceInfo_t* cloud, anonymousUsersTransOut_t* out,
                                             const char* appID, const char* token, const char* phone,
                                             const char* password, const char* code);
// Takes no new password, unlike the phone variant below, so this call alone cannot tell the cloud
// what the password should become.
void TevWifiSDKHttpResetPasswordOfEmail(const cloudServiceInfo_t* cloud, openAPIResultOut_t* out,
                                        const char* appID, const char* email);
// The new password and the code go in the same call. No user token is taken, so a user who cannot
// log in can still use it.
void TevWifiSDKHttpResetPasswordOfPhone(const cloudServiceInfo_t* cloud, openAPIResultOut_t* out,
                                        const char* appID, const char* phone, const char* newPassword,
                                        const char* code);
// Old password first, then new. Both have the same type, so reversing them still compiles.
void TevWifiSDKHttpchangeUserPassword(const cloudServiceInfo_t* cloud, changeUserPasswordOut_t* out,
                                      const char* appID, const char* token, const char* oldPassword,
                                      const char* newPassword);
// This and the next two calls fill the same record type but each carries one kind of change, so
// changing the phone, the e-mail and the additional information takes three calls, each with its
// own result.
void TevWifiSDKHttpUpdateUserPhoneInfo(const cloudServiceInfo_t* cloud, changeUserInfoOut_t* out, const char* appID,
                                       const char* token, const char* phone, const char* code);
void TevWifiSDKHttpUpdateUserEmailInfo(const cloudServiceInfo_t* cloud, changeUserInfoOut_t* out, const char* appID,
                                       const char* token, const char* email);
void TevWifiSDKHttpUpdataUserAdditionalInfo(const cloudServiceInfo_t* cloud, changeUserInfoOut_t* out,
                                            const char* appID, const char* token, const char* additionalInfo);
// Takes the application secret instead of a user token. The captcha call below does the reverse
// and wants a token plus the captcha's id and text.
void TevWifiSDKHttpImageVerifyCode(const cloudServiceInfo_t* cloud, getImageVerifyCodeOut_t* out, const char* appID,
                                   const char* appSecret);
// The captcha id and the text read from it travel together with the phone number. The id comes
// before the code, and both come before the phone.
void TevWifiSDKHttpPhoneVerifyCaptchaCode(const cloudServiceInfo_t* cloud, openAPIResultOut_t* out,
                                          const char* appID, const char* token, const char* captchaId,
                                          const char* captchaCode, const char* phone, const char* lang);
// The code comes before the phone here, while the register, convert, reset and update calls put
// the phone first. Copying an argument list from one of those swaps the two without a compiler
// error.
void TevWifiSDKHttpPhoneVerifySMSCode(const cloudServiceInfo_t* cloud, openAPIResultOut_t* out, const char* appID,
                                      const char* token, const char* smsCode, const char* phone);
void TevWifiSDKHttpGetUserInfo(const cloudServiceInfo_t* cloud, getUserInfoOut_t* out, const char* appID,
                               const char* token);
// Authorised by the application secret, with no user token or captcha argument, and reports
// through a record type of its own.
void TevWifiSDKHttpsGetPhoneSMSCodeByAppSecret(const cloudServiceInfo_t* cloud, getPhoneCodeByAppSecretOut_t* out,
                                               const char* appID, const char* appSecret, const char* phone);

// Bindings, devices, push channels and product files.
void TevWifiSDKHttpGetAllBoundDevicesFromIndex(const cloudServiceInfo_t* cloud, boundDeviceListOut_t* out,
                                               const char* appID, const char* token, int num, int index,
                                               int showDisabled);
// Each optional text has an int flag in front of it, isRemark for remark and isAlias for alias.
// The flag is a separate argument, so a caller must set it along with the text.
void TevWifiSDKHttpBindDevice(const cloudServiceInfo_t* cloud, bindDeviceOut_t* out, const char* appID,
                              const char* token, const char* did, const char* passcode, int isRemark,
                              const char* remark, int isAlias, const char* alias);
void TevWifiSDKHttpUnBindDevice(const cloudServiceInfo_t* cloud, unBindDeviceOut_t* out, const char* appID,
                                const char* token, const char* did);
// Works from the product secret, product key and MAC address, with no appID, user token or did.
// The secret comes before the key.
void TevWifiSDKHttpsRemoteBindDevice(const cloudServiceInfo_t* cloud, remoteBindDeviceOut_t* out,
                                     const char* productSecret, const char* productKey, const char* mac);
void TevWifiSDKHttpBindDeviceByQRContent(const cloudServiceInfo_t* cloud, openAPIResultOut_t* out,
                                         const char* appID, const char* token, const char* QRContent);
// Uses the same flag and text pairs as binding, but has no passcode argument, so the remark
// follows the did directly.
void TevWifiSDKHttpUpdateDeviceInfo(const cloudServiceInfo_t* cloud, updateDeviceInfoOut_t* out, const char* appID,
                                    const char* token, const char* did, int isRemark, const char* remark,
                                    int isAlias, const char* alias);
// The alias here belongs to the push channel call and has no flag in front of it, unlike the
// device alias above.
void TevWifiSDKHttpClientAppBindChannelID(const cloudServiceInfo_t* cloud, openAPIResultOut_t* out,
                                          const char* appID, const char* token, const char* channelID,
                                          const char* alias, const char* pushType);
// Needs only the channel id besides the application and user, so a caller has to remember the id
// it bound in order to remove it.
void TevWifiSDKHttpClientAppUnBindChannelID(const cloudServiceInfo_t* cloud, openAPIResultOut_t* out,
                                            const char* appID, const char* token, const char* channelID);
// Identified by product rather than by user or device, so it can be called without a login.
void TevWifiSDKHttpUpdateDeviceDatapointInfo(const cloudServiceInfo_t* cloud, updateDeviceConfigFileOut_t* out,
                                             const char* productKey, const char* eTag);
// Product-file requests made by this process so far (raised by every worker, atomically).
unsigned TevWifiSDKGetDataPointRequestCount(void);
