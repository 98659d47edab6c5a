#pragma once
// The signed-in user's account record: read by getUserInfo, written back by changeUserInfo.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "TevValue.h"

enum TevUserGenderType : std::int64_t {
    TevUserGenderMale = 0,
    TevUserGenderFemale = 1,
    TevUserGenderUnknown = 2,
};

class TevUserInfo {
public:
    using Date = std::chrono::system_clock::time_point;

    // Empty texts, not anonymous, gender unknown, birthday now, language "en".
    TevUserInfo();
    // The six account values; name, birthday, address and remark stay absent, gender 0.
    TevUserInfo(std::string uid, std::string username, std::string email, std::string phone, bool isAnonymous,
                std::string language);
    // The record of a successful user-information reply (keys as the channel sends them).
    static std::shared_ptr<TevUserInfo> fromReply(const tev::Value& reply);

    const std::string& uid() const { return uid_; }
    const std::string& username() const { return username_; }
    const std::string& email() const { return email_; }
    const std::string& phone() const { return phone_; }
    bool isAnonymous() const { return isAnonymous_; }
    const std::optional<std::string>& lang() const { return lang_; }

    const std::optional<std::string>& name() const { return name_; }
    void setName(std::optional<std::string> v) { name_ = std::move(v); }
    TevUserGenderType userGender() const { return userGender_; }
    void setUserGender(TevUserGenderType v) { userGender_ = v; }
    // The same field through a converter that knows only the three values.
    TevUserGenderType gender() const;
    void setGender(TevUserGenderType v);
    const std::optional<Date>& birthday() const { return birthday_; }
    void setBirthday(std::optional<Date> v) { birthday_ = v; }
    const std::optional<std::string>& address() const { return address_; }
    void setAddress(std::optional<std::string> v) { address_ = std::move(v); }
    const std::optional<std::string>& remark() const { return remark_; }
    void setRemark(std::optional<std::string> v) { remark_ = std::move(v); }

    std::string description() const;

private:
    std::string uid_, username_, email_, phone_;
    bool isAnonymous_ = false;
    std::optional<std::string> name_;
    TevUserGenderType userGender_ = TevUserGenderUnknown;
    std::optional<Date> birthday_;
    std::optional<std::string> address_;
    std::optional<std::string> lang_;
    std::optional<std::string> remark_;
};

// "yyyy-MM-dd" in UTC both ways, so a date read from the cloud is written back unchanged.
std::optional<TevUserInfo::Date> tevParseBirthday(const std::string& text);
std::string tevFormatBirthday(const std::optional<TevUserInfo::Date>& date);
// The channel text of a gender value: "M", "F", or "N" for anything else.
const char* tevGenderText(TevUserGenderType gender);
