#pragma once
// The client's use of the platform store (documents folder, secure credential store), in one
// place: the store layer arrives with the application platform; a build without it keeps
// nothing in the credential store (the phone id then comes from the vendor identifier each
// time) and finds the documents folder from the environment as the store would.
#include <filesystem>
#include <optional>
#include <string>

std::filesystem::path tevDocumentsDirectory();
// <documents>/TevWifiSDK, the SDK's own folder (the daemon's cache): made when missing and
// checked like the documents folder above it, so a loose one is tightened and another
// user's is refused (the reason goes to stderr).
std::filesystem::path tevSDKDirectory();
bool tevSecureSet(const std::string& service, const std::string& account, const std::string& secret);
std::optional<std::string> tevSecureGet(const std::string& service, const std::string& account);
void tevSecureRemove(const std::string& service, const std::string& account);
// Whole file through a temporary and a rename: a crash leaves the old or the new content.
bool tevWriteFileAtomically(const std::filesystem::path& path, const std::string& bytes);
