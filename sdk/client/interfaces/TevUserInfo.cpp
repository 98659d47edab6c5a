/*
 * Turns a user-information reply into a TevUserInfo record and converts its birthday and gender to
 * and from channel text. fromReply passes the account values to the constructor, then fills the
 * rest through the setters. Birthdays are handled as whole UTC days, and text that isn't a real
 * date becomes an absent birthday, not an error.
 */
#include "interfaces/TevUserInfo.h"

#include <cstdio>
#include <ctime>

#include "plugins/TevDictionary.h"
#include "plugins/TevSDKClientLog.h"

TevUserInfo::TevUserInfo()
    : name_(std::string()),
      userGender_(TevUserGenderUnknown),
      birthday_(std::chrono::system_clock::now()),
      address_(std::string()),
      lang_(std::string("en")),
      remark_(std::string()) {}

// The Male start value matters only to direct callers, since fromReply always sets the gender
// afterwards.
TevUserInfo::TevUserInfo(std::string uid, std::string username, std::string email, std::string phone,
                         bool isAnonymous, std::string language)
    : uid_(std::move(uid)),
      username_(std::move(username)),
      email_(std::move(email)),
      phone_(std::move(phone)),
      isAnonymous_(isAnonymous),
      userGender_(TevUserGenderMale),
      lang_(std::move(language)) {}

// setUserGender stores any number unchecked, so the field may hold 7: userGender() then returns 7,
// while this returns Unknown.
TevUserGenderType TevUserInfo::gender() const {
    if (userGender_ == TevUserGenderMale || userGender_ == TevUserGenderFemale) return userGender_;
    return TevUserGenderUnknown;
}

void TevUserInfo::setGender(TevUserGenderType v) {
    userGender_ = (v == TevUserGenderMale || v == TevUserGenderFemale) ? v : TevUserGenderUnknown;
}

std::shared_ptr<TevUserInfo> TevUserInfo::fromReply(const tev::Value& reply) {
    auto info = std::make_shared<TevUserInfo>(
        tevGetStringFromDict(reply, "uid"), tevGetStringFromDict(reply, "username"),
        tevGetStringFromDict(reply, "email"), tevGetStringFromDict(reply, "phone"),
        tevGetBoolFromDict(reply, "is_anonymous"), tevGetStringFromDict(reply, "lang"));
    info->setName(tevGetStringFromDict(reply, "name"));
    std::string gender = tevGetStringFromDict(reply, "gender", "N");
    // The match is exact, so "m" or any other text gives Unknown.
    info->setUserGender(gender == "M" ? TevUserGenderMale : gender == "F" ? TevUserGenderFemale : TevUserGenderUnknown);
    try {
        // Malformed text yields nullopt without throwing; the catch below leaves the birthday
        // absent in the same way.
        info->setBirthday(tevParseBirthday(tevGetStringFromDict(reply, "birthday")));
    } catch (const std::exception&) {
        TEV_CLIENT_LOG_DEBUG("parse birthday cause an exception.");
        info->setBirthday(std::nullopt);
    }
    info->setAddress(tevGetStringFromDict(reply, "address"));
    info->setRemark(tevGetStringFromDict(reply, "remark"));
    return info;
}

std::optional<TevUserInfo::Date> tevParseBirthday(const std::string& text) {
    // The length is tested first, which makes the fixed indexes valid. "2024-1-5" has 8 characters
    // and is rejected.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    // Keeps signs and spaces, which std::stoi would accept, out of the number fields, and ensures
    // that the std::stoi calls below cannot throw.
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    }
    using namespace std::chrono;
    year_month_day ymd{year(std::stoi(text.substr(0, 4))), month(static_cast<unsigned>(std::stoi(text.substr(5, 2)))),
                       day(static_cast<unsigned>(std::stoi(text.substr(8, 2))))};
    // Catches well-formed text that is no calendar date: 2023-02-29 fails, 2024-02-29 passes.
    if (!ymd.ok()) return std::nullopt;
    return sys_days(ymd);
}

std::string tevFormatBirthday(const std::optional<TevUserInfo::Date>& date) {
    if (!date) return "";
    using namespace std::chrono;
    // floor rounds down before 1970 as well: 1969-12-31 23:00 is one hour below zero and stays on
    // 1969-12-31, where truncation toward zero would give 1970-01-01.
    year_month_day ymd{floor<days>(*date)};
    char text[16];
    std::snprintf(text, sizeof(text), "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return text;
}

const char* tevGenderText(TevUserGenderType gender) {
    if (gender == TevUserGenderMale) return "M";
    if (gender == TevUserGenderFemale) return "F";
    return "N";
}

std::string TevUserInfo::description() const {
    // Shows an absent value as (null), so it can be told from an empty text.
    auto text = [](const std::optional<std::string>& v) { return v ? *v : std::string("(null)"); };
    char head[64];
    std::snprintf(head, sizeof(head), "TevUserInfo: <%p, uid = \"", static_cast<const void*>(this));
    // Tested here because tevFormatBirthday would return an empty string for an absent date.
    std::string birthday = birthday_ ? tevFormatBirthday(birthday_) : "(null)";
    // The gender is printed as a number through gender(), so an unknown stored value such as 7
    // appears as 2.
    return std::string(head) + uid_ + "\"\nusername = \"" + username_ + "\"\nemail = \"" + email_ +
           "\"\nphone = \"" + phone_ + "\"\nisAnonymous = \"" + std::to_string(isAnonymous_ ? 1 : 0) +
           "\"\nname = \"" + text(name_) + "\"\ngender = \"" + std::to_string(static_cast<long long>(gender())) +
           "\"\nbirthday = \"" + birthday + "\"\naddress = \"" + text(address_) + "\"\nlang = \"" + text(lang_) +
           "\"\nremark = \"" + text(remark_) + "\">";
}
