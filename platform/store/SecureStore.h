#pragma once
// The phone's keychain for generic passwords: the account password and token, per-SSID
// Wi-Fi passwords, the SDK's phone id. Items live in the desktop's Secret Service when
// one is reachable (through secret-tool), else as 0600 files in a 0700 folder under the
// data folder. Never in the defaults file.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tev::store {

class SecureBackend {
public:
    virtual ~SecureBackend() = default;
    virtual bool set(const std::string& service, const std::string& account, const std::string& secret) = 0;
    virtual std::optional<std::string> get(const std::string& service, const std::string& account) = 0;
    virtual bool remove(const std::string& service, const std::string& account) = 0;
    virtual std::string name() const = 0;
};

// 0600 files in a 0700 folder; the item names are hex-encoded so any account text
// (an SSID with '/' or "..") stays a plain file name inside the folder.
class FileSecureBackend final : public SecureBackend {
public:
    explicit FileSecureBackend(std::filesystem::path dir);
    bool set(const std::string& service, const std::string& account, const std::string& secret) override;
    std::optional<std::string> get(const std::string& service, const std::string& account) override;
    bool remove(const std::string& service, const std::string& account) override;
    std::string name() const override { return "file"; }
    std::filesystem::path itemPath(const std::string& service, const std::string& account) const;

private:
    std::filesystem::path dir_;
};

// The desktop's Secret Service through the secret-tool client; the secret travels on a
// pipe, never on a command line.
class SecretToolBackend final : public SecureBackend {
public:
    static bool available();
    bool set(const std::string& service, const std::string& account, const std::string& secret) override;
    std::optional<std::string> get(const std::string& service, const std::string& account) override;
    bool remove(const std::string& service, const std::string& account) override;
    std::string name() const override { return "secret-service"; }
};

class SecureStore {
public:
    // Secret Service when available and $TEV_KEYCHAIN is not "file"; else the file folder
    // <data>/Keychain. Follows the data folder like the user defaults.
    static SecureStore& shared();
    explicit SecureStore(std::unique_ptr<SecureBackend> backend);

    bool setString(const std::string& service, const std::string& account, const std::string& secret);
    std::optional<std::string> stringFor(const std::string& service, const std::string& account);
    bool remove(const std::string& service, const std::string& account);
    SecureBackend& backend() { return *backend_; }

private:
    std::unique_ptr<SecureBackend> backend_;
};

}  // namespace tev::store
