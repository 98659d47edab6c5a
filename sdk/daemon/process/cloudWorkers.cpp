// The common worker body's cloud work: per thread type, the output record (hung into outBuf
// before the call, so the loop always finds what was copied into it) and the OpenAPI call(s)
// made with the job's input and its copy of the cloud endpoints.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "coreData/threadShare.h"
#include "process/processClientRequest.h"
#include "process/processHttpData.h"
#include "process/processLocalDevice.h"
#include "tool/TevSDKLog.h"

namespace {

// Runs one cloud job, chosen by its thread type. TevWifiSDKProcessCloudWorker picks a body; the
// body reads inBuf as the input struct for that type, hangs a zeroed output record into outBuf,
// copies over the fields that the answer needs from the request, and passes the record to the HTTP
// call. Both buffers are untyped and the casts are unchecked, so the thread type and the struct
// stored in inBuf must agree. Nothing is returned: results and error codes travel in the output
// record. If its allocation fails, the body ends before sending any request.
template <typename Out>
Out* newOutput(threadShareBuf_t* buf) {
    // calloc zeroes the record, so a field that neither the body nor the call writes reads as 0 or
    // as an empty string. No constructor runs, so Out has to be a plain C struct, and the memory
    // is released with free.
    auto* out = static_cast<Out*>(std::calloc(1, sizeof(Out)));
    if (out == nullptr) {
        TEV_LOG_ERROR("malloc %d bytes space failed errno %d: %s", static_cast<int>(sizeof(Out)), errno,
                      strerror(errno));
        return nullptr;
    }
    // The previous pointer is overwritten without being freed, so a body calls this once per job.
    buf->outBuf = out;
    return out;
}

// Nothing checks that In is the struct the job was built with; the caller has to derive it from
// the thread type. The result is const because the bodies treat the input as read-only, except
// bindDevice, which does its own cast.
template <typename In>
const In* input(const threadShareBuf_t* buf) {
    return static_cast<const In*>(buf->inBuf);
}

void boundDeviceList(threadShareBuf_t* buf) {
    const auto* in = input<boundDeviceListIn_t>(buf);
    auto* out = newOutput<boundDeviceListOut_t>(buf);
    if (out == nullptr) return;
    // daemonSN is carried over only when isDaemon is 0; otherwise it keeps the 0 from calloc, and
    // the copied isDaemon tells the two cases apart.
    if (in->isDaemon == 0) out->daemonSN = in->daemonSN;
    out->isDaemon = in->isDaemon;
    TEV_LOG_DEBUG("get bound device list openAPI request start");
    TevWifiSDKHttpGetAllBoundDevicesFromIndex(&buf->cloudServiceInfo, out, in->appID, in->token, 10000, 0, 0);
    TEV_LOG_DEBUG("get bound device list openAPI request over");
}

void updateConfigFile(threadShareBuf_t* buf) {
    const auto* in = input<updateDeviceConfigFileIn_t>(buf);
    auto* out = newOutput<updateDeviceConfigFileOut_t>(buf);
    if (out == nullptr) return;
    // Copied before the request, so the record names its product even when the request fails.
    TEV_COPY_FIELD(out->productKey, in->productKey);
    TEV_LOG_DEBUG("update product file request start");
    TevWifiSDKHttpUpdateDeviceDatapointInfo(&buf->cloudServiceInfo, out, in->productKey, in->ETag);
    TEV_LOG_DEBUG("update product file request over");
}

void bindDevice(threadShareBuf_t* buf) {
    // Not const, unlike the other bodies: a passcode fetched from the device is written back into
    // the input record.
    auto* in = static_cast<bindDeviceIn_t*>(buf->inBuf);
    auto* out = newOutput<bindDeviceOut_t>(buf);
    if (out == nullptr) return;
    // An automatic bind leaves daemonSN at 0.
    if (in->isAuto == 0) out->daemonSN = in->daemonSN;
    if (in->passcode[0] == '\0') {
        // A local device without a known passcode is asked for it first.
        int errorCode = 0;
        TEV_LOG_DEBUG("get passcode from local device start");
        // The answer lands in in->passcode, so the bind call below reads the same field whether
        // the passcode came with the job or from the device.
        TevWifiSDKGetPasscodeFromLocalDevice(in->ip, in->passcode, &errorCode);
        TEV_LOG_DEBUG("get passcode from local device over");
        // The passcode itself decides, not errorCode. If it is still empty, the local error code
        // becomes the job's result and no cloud request is made.
        if (in->passcode[0] == '\0') {
            out->errorCode = errorCode;
            return;
        }
    }
    TEV_LOG_DEBUG("bind device openAPI request start");
    // The flags travel beside their texts and are not checked against them here: an empty remark
    // with isRemark set is passed on as it is.
    TevWifiSDKHttpBindDevice(&buf->cloudServiceInfo, out, in->appID, in->token, in->did, in->passcode, in->isRemark,
                             in->remark, in->isAlias, in->alias);
    TEV_LOG_DEBUG("bind device openAPI request over");
}

void unbindDevice(threadShareBuf_t* buf) {
    const auto* in = input<unBindDeviceIn_t>(buf);
    auto* out = newOutput<unBindDeviceOut_t>(buf);
    if (out == nullptr) return;
    // Same rule as in boundDeviceList: with isDaemon set, daemonSN stays 0. Here isDaemon itself
    // is not copied to the output.
    if (in->isDaemon == 0) out->daemonSN = in->daemonSN;
    TEV_LOG_DEBUG("unbind device openAPI request start");
    TevWifiSDKHttpUnBindDevice(&buf->cloudServiceInfo, out, in->appID, in->token, in->did);
    TEV_LOG_DEBUG("unbind device openAPI request over");
}

// Types 10 to 15: one sign-in or registration call each.
void userLogin(threadShareBuf_t* buf) {
    auto* out = newOutput<userRegisterAndLoginOut_t>(buf);
    if (out == nullptr) return;
    const cloudServiceInfo_t* c = &buf->cloudServiceInfo;
    // Read before the input type is known. This works only while every input struct used below
    // begins with a uint32_t daemonSN; a struct for a new sign-in type has to keep that field
    // first.
    out->daemonSN = *static_cast<const uint32_t*>(buf->inBuf);
    TEV_LOG_DEBUG("user login or register openAPI request start");
    switch (buf->threadType) {
        case ThreadTypeLoginRealNameUser: {
            const auto* in = input<realNameUserLoginIn_t>(buf);
            // Unlike daemonSN, appID has no common position to rely on, so each case copies it
            // after casting to its own struct.
            TEV_COPY_FIELD(out->appID, in->appID);
            TevWifiSDKHttpUserLogin(c, out, in->appID, in->username, in->password, in->lang);
            break;
        }
        case ThreadTypeLoginAnonymousUser: {
            const auto* in = input<anonymousUserLoginIn_t>(buf);
            TEV_COPY_FIELD(out->appID, in->appID);
            TevWifiSDKHttpAnonymousUserCreateAndLogin(c, out, in->appID, in->phoneID, in->lang);
            break;
        }
        case ThreadTypeLoginThirdAccountUser: {
            const auto* in = input<thirdAccountUserLoginIn_t>(buf);
            TEV_COPY_FIELD(out->appID, in->appID);
            TevWifiSDKHttpThirdAccountCreateUser(c, out, in->appID, in->thirdAccountUid, in->thirdAccountToken,
                                                 in->thirdAccountType, in->lang);
            break;
        }
        case ThreadTypeRegisterEmailUser: {
            const auto* in = input<emailUserRegisterIn_t>(buf);
            TEV_COPY_FIELD(out->appID, in->appID);
            TevWifiSDKHttpUserRegisterByEmail(c, out, in->appID, in->username, in->password, in->lang);
            break;
        }
        case ThreadTypeRegisterUserName: {
            const auto* in = input<normalUserRegisterIn_t>(buf);
            TEV_COPY_FIELD(out->appID, in->appID);
            TevWifiSDKHttpUserRegisterByUsername(c, out, in->appID, in->username, in->password, in->lang);
            break;
        }
        // Only ThreadTypeRegisterPhoneUser arrives here, because the dispatcher sends this body
        // five other types and all have cases above. A type added to the dispatcher's group
        // without a case here would have its input read as a phone registration.
        default: {
            const auto* in = input<phoneUserRegisterIn_t>(buf);
            TEV_COPY_FIELD(out->appID, in->appID);
            TevWifiSDKHttpUserRegisterByphone(c, out, in->appID, in->phone, in->password, in->code, in->lang);
            break;
        }
    }
    TEV_LOG_DEBUG("user login or register openAPI request over");
}

void openAPIResult(threadShareBuf_t* buf) {
    auto* out = newOutput<openAPIResultOut_t>(buf);
    if (out == nullptr) return;
    const cloudServiceInfo_t* c = &buf->cloudServiceInfo;
    // The same layout rule as in userLogin: each of the seven input structs read below must start
    // with daemonSN.
    out->daemonSN = *static_cast<const uint32_t*>(buf->inBuf);
    TEV_LOG_DEBUG("openAPI request start");
    switch (buf->threadType) {
        case ThreadTypeResetPhonePassword: {
            const auto* in = input<phonePasswordResetIn_t>(buf);
            TevWifiSDKHttpResetPasswordOfPhone(c, out, in->appID, in->phone, in->newPassword, in->code);
            break;
        }
        case ThreadTypeResetEmailPassword: {
            const auto* in = input<emailPasswordResetIn_t>(buf);
            // Only the address is sent; the phone reset above also carries the new password and
            // the code.
            TevWifiSDKHttpResetPasswordOfEmail(c, out, in->appID, in->email);
            break;
        }
        case ThreadTypeRequestSMSCode: {
            const auto* in = input<getPhoneVerifyCodeInfoIn_t>(buf);
            TevWifiSDKHttpPhoneVerifyCaptchaCode(c, out, in->appID, in->token, in->captchaId, in->captchaCode,
                                                 in->phone, in->lang);
            break;
        }
        case ThreadTypeVerifySMSCode: {
            const auto* in = input<verifySMSCodeIn_t>(buf);
            TevWifiSDKHttpPhoneVerifySMSCode(c, out, in->appID, in->token, in->code, in->phone);
            break;
        }
        case ThreadTypeBindDeviceByQR: {
            const auto* in = input<bindDeviceByQRContentIn_t>(buf);
            TevWifiSDKHttpBindDeviceByQRContent(c, out, in->appID, in->token, in->QRContent);
            break;
        }
        case ThreadTypeAPPNotificationBind: {
            const auto* in = input<clientAppBindChannelldIn_t>(buf);
            TevWifiSDKHttpClientAppBindChannelID(c, out, in->appID, in->token, in->channelID, in->alias,
                                                 in->pushType);
            break;
        }
        // Reached for ThreadTypeAPPNotificationUnbind, the one type of this group without a case.
        // A new type needs its own case, or its input would be read as an unbind record.
        default: {
            const auto* in = input<clientAppUnBindChannelldIn_t>(buf);
            TevWifiSDKHttpClientAppUnBindChannelID(c, out, in->appID, in->token, in->channelID);
            break;
        }
    }
    TEV_LOG_DEBUG("openAPI request over");
}

void changeUserPassword(threadShareBuf_t* buf) {
    const auto* in = input<changeUserPasswordIn_t>(buf);
    auto* out = newOutput<changeUserPasswordOut_t>(buf);
    if (out == nullptr) return;
    // Copied before the request, so the result carries the request's daemonSN whether or not the
    // password change succeeds.
    out->daemonSN = in->daemonSN;
    TEV_LOG_DEBUG("change user password openAPI request start");
    TevWifiSDKHttpchangeUserPassword(&buf->cloudServiceInfo, out, in->appID, in->token, in->oldPassword,
                                     in->newPassword);
    TEV_LOG_DEBUG("change user password openAPI request over");
}

void changeUserInfo(threadShareBuf_t* buf) {
    // Allocated before the input is cast because the three thread types use different input
    // structs but share this output record.
    auto* out = newOutput<changeUserInfoOut_t>(buf);
    if (out == nullptr) return;
    const cloudServiceInfo_t* c = &buf->cloudServiceInfo;
    TEV_LOG_DEBUG("change user info openAPI request start");
    if (buf->threadType == ThreadTypeChangeUserPhone) {
        const auto* in = input<changeUserPhoneInfoIn_t>(buf);
        out->daemonSN = in->daemonSN;
        TEV_COPY_FIELD(out->userType, in->userType);
        // Tells whoever reads the record whether a second request was made, and so whether the
        // second error pair means anything.
        out->isAdditionalInfo = in->isAdditionalInfo;
        TevWifiSDKHttpUpdateUserPhoneInfo(c, out, in->appID, in->token, in->phone, in->code);
        // Sent whatever the phone change gave: both error pairs are answered.
        if (in->isAdditionalInfo) TevWifiSDKHttpUpdataUserAdditionalInfo(c, out, in->appID, in->token, in->additionalInfo);
    } else if (buf->threadType == ThreadTypeChangeUserEmail) {
        const auto* in = input<changeUserEmailInfoIn_t>(buf);
        out->daemonSN = in->daemonSN;
        TEV_COPY_FIELD(out->userType, in->userType);
        out->isAdditionalInfo = in->isAdditionalInfo;
        TevWifiSDKHttpUpdateUserEmailInfo(c, out, in->appID, in->token, in->email);
        // As with the phone change, this request does not depend on the result of the one before;
        // both write to the same record.
        if (in->isAdditionalInfo) TevWifiSDKHttpUpdataUserAdditionalInfo(c, out, in->appID, in->token, in->additionalInfo);
    } else {
        // Only the additional information is sent here. userType and isAdditionalInfo keep their
        // zeroes, so in this case the flag does not show that the request was made.
        const auto* in = input<updateUserAdditionalInfoIn_t>(buf);
        out->daemonSN = in->daemonSN;
        TevWifiSDKHttpUpdataUserAdditionalInfo(c, out, in->appID, in->token, in->additionalInfo);
    }
    TEV_LOG_DEBUG("change user info openAPI request over");
}

void anonymousUserTrans(threadShareBuf_t* buf) {
    auto* out = newOutput<anonymousUsersTransOut_t>(buf);
    if (out == nullptr) return;
    const cloudServiceInfo_t* c = &buf->cloudServiceInfo;
    TEV_LOG_DEBUG("trans anonymous user openAPI request start");
    // One type has its own branch, while the user name and e-mail transfers share the other. Jobs
    // of both those types must therefore carry an anonymousUsersTransToUserNameIn_t.
    if (buf->threadType == ThreadTypeTransAnonymousUserToPhone) {
        const auto* in = input<anonymousUsersTransToPhoneIn_t>(buf);
        out->daemonSN = in->daemonSN;
        TEV_COPY_FIELD(out->userType, in->userType);
        TevWifiSDKHttpAnonymousTransToPhoneUser(c, out, in->appID, in->token, in->phone, in->password, in->code);
    } else {
        // The e-mail transfer sends the address as the user name.
        const auto* in = input<anonymousUsersTransToUserNameIn_t>(buf);
        out->daemonSN = in->daemonSN;
        TEV_COPY_FIELD(out->userType, in->userType);
        TevWifiSDKHttpAnonymousUserTransToUserNameAndPassword(c, out, in->appID, in->token, in->username,
                                                              in->password);
    }
    TEV_LOG_DEBUG("trans anonymous user openAPI request over");
}

void imageVerifyCode(threadShareBuf_t* buf) {
    const auto* in = input<getImageVerifyCodeIn_t>(buf);
    auto* out = newOutput<getImageVerifyCodeOut_t>(buf);
    if (out == nullptr) return;
    out->daemonSN = in->daemonSN;
    TEV_LOG_DEBUG("image verify code openAPI request start");
    // Takes the appSecret and no token, as the SMS code request in smsCodeByAppSecret does, so
    // neither job needs a token from an earlier sign-in.
    TevWifiSDKHttpImageVerifyCode(&buf->cloudServiceInfo, out, in->appID, in->appSecret);
    TEV_LOG_DEBUG("image verify code openAPI request over");
}

void userInfo(threadShareBuf_t* buf) {
    const auto* in = input<getUserInfoIn_t>(buf);
    auto* out = newOutput<getUserInfoOut_t>(buf);
    if (out == nullptr) return;
    out->daemonSN = in->daemonSN;
    TEV_LOG_DEBUG("get user info openAPI request start");
    TevWifiSDKHttpGetUserInfo(&buf->cloudServiceInfo, out, in->appID, in->token);
    TEV_LOG_DEBUG("get user info openAPI request over");
}

void smsCodeByAppSecret(threadShareBuf_t* buf) {
    const auto* in = input<getPhoneCodeByAppSecretIn_t>(buf);
    auto* out = newOutput<getPhoneCodeByAppSecretOut_t>(buf);
    if (out == nullptr) return;
    out->daemonSN = in->daemonSN;
    TEV_LOG_DEBUG("SMS code by app secret openAPI request start");
    // The phone number goes only into the request; of the input, the output record receives just
    // daemonSN from this body.
    TevWifiSDKHttpsGetPhoneSMSCodeByAppSecret(&buf->cloudServiceInfo, out, in->appID, in->appSecret, in->phone);
    TEV_LOG_DEBUG("SMS code by app secret openAPI request over");
}

void bindDeviceByMAC(threadShareBuf_t* buf) {
    const auto* in = input<remoteBindDeviceIn_t>(buf);
    auto* out = newOutput<remoteBindDeviceOut_t>(buf);
    if (out == nullptr) return;
    out->daemonSN = in->daemonSN;
    // These three are not arguments of the request below, which gets only the product secret,
    // product key and MAC. The output record is the one place where they are passed on, so they
    // have to be filled in before the call.
    TEV_COPY_FIELD(out->appID, in->appID);
    TEV_COPY_FIELD(out->token, in->token);
    TEV_COPY_FIELD(out->uid, in->uid);
    TEV_LOG_DEBUG("bind device by MAC openAPI request start");
    TevWifiSDKHttpsRemoteBindDevice(&buf->cloudServiceInfo, out, in->productSecret, in->productKey, in->mac);
    TEV_LOG_DEBUG("bind device by MAC openAPI request over");
}

void updateDeviceInfo(threadShareBuf_t* buf) {
    const auto* in = input<updateDeviceInfoIn_t>(buf);
    auto* out = newOutput<updateDeviceInfoOut_t>(buf);
    if (out == nullptr) return;
    out->daemonSN = in->daemonSN;
    // Token and did are repeated in the output, so the result can be tied to its user and device
    // without going back to the input.
    TEV_COPY_FIELD(out->token, in->token);
    TEV_COPY_FIELD(out->did, in->did);
    TEV_LOG_DEBUG("update device info openAPI request start");
    // The same flag and text pairs as in bindDevice, again passed on unchecked.
    TevWifiSDKHttpUpdateDeviceInfo(&buf->cloudServiceInfo, out, in->appID, in->token, in->did, in->isRemark,
                                   in->remark, in->isAlias, in->alias);
    TEV_LOG_DEBUG("update device info openAPI request over");
}

}  // namespace

void TevWifiSDKProcessCloudWorker(threadShareBuf_t* buf) {
    // The bodies read inBuf without testing it, so this guard has to stay ahead of the switch. A
    // job turned away here gets no output record: outBuf is left as it was, as it also is after a
    // failed allocation or an unlisted type.
    if (buf == nullptr || buf->inBuf == nullptr) return;
    // A new cloud type needs a case here and a body that casts to the struct its job was built
    // with. If it joins a shared body, the inner switch or if chain there needs a branch too,
    // since the last branch takes whatever is left.
    switch (buf->threadType) {
        case ThreadTypeGetBoundDeviceList: boundDeviceList(buf); break;
        case ThreadTypeUpdateConfigFile: updateConfigFile(buf); break;
        case ThreadTypeBindDevice: bindDevice(buf); break;
        case ThreadTypeUnBindDevice: unbindDevice(buf); break;
        case ThreadTypeLoginRealNameUser:
        case ThreadTypeLoginAnonymousUser:
        case ThreadTypeLoginThirdAccountUser:
        case ThreadTypeRegisterEmailUser:
        case ThreadTypeRegisterUserName:
        case ThreadTypeRegisterPhoneUser: userLogin(buf); break;
        case ThreadTypeResetPhonePassword:
        case ThreadTypeResetEmailPassword:
        case ThreadTypeRequestSMSCode:
        case ThreadTypeVerifySMSCode:
        case ThreadTypeBindDeviceByQR:
        case ThreadTypeAPPNotificationBind:
        case ThreadTypeAPPNotificationUnbind: openAPIResult(buf); break;
        case ThreadTypeChangeUserPassword: changeUserPassword(buf); break;
        case ThreadTypeChangeUserPhone:
        case ThreadTypeChangeUserEmail:
        case ThreadTypeUpdateUserAdditionalInfo: changeUserInfo(buf); break;
        case ThreadTypeTransAnonymousUserToUserName:
        case ThreadTypeTransAnonymousUserToPhone:
        // Joins the user name transfer in the else branch of anonymousUserTrans; only the phone
        // transfer is tested for by name.
        case ThreadTypeTransAnonymousUserToEmail: anonymousUserTrans(buf); break;
        case ThreadTypeRequestImgaeVerifyCode: imageVerifyCode(buf); break;
        case ThreadTypeGetUserInfo: userInfo(buf); break;
        case ThreadTypeRequestSMSCodeByAPPSecret: smsCodeByAppSecret(buf); break;
        case ThreadTypeBindDeviceByMAC: bindDeviceByMAC(buf); break;
        case ThreadTypeUpdateDeviceInfo: updateDeviceInfo(buf); break;
        default: break;  // types with bodies of their own, or unknown: nothing to do here
    }
}
