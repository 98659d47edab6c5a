/*
 * Forwards the client's folder, credential and file requests to the platform store and keeps no
 * state of its own.
 */
#include "plugins/TevStoreAccess.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "store/NSUserDefaults.h"
#include "store/SecureStore.h"

std::filesystem::path tevDocumentsDirectory() { return tev::store::documentsDirectory(); }

std::filesystem::path tevSDKDirectory() {
    std::filesystem::path dir = tevDocumentsDirectory() / "TevWifiSDK";
    std::string why;
    // The result is the same after a refusal: the path is returned either way and the reason is
    // only printed.
    if (!tev::store::makeOwnDirectories(dir, &why)) std::fprintf(stderr, "SDK folder refused: %s\n", why.c_str());
    return dir;
}

bool tevSecureSet(const std::string& service, const std::string& account, const std::string& secret) {
    return tev::store::SecureStore::shared().setString(service, account, secret);
}

std::optional<std::string> tevSecureGet(const std::string& service, const std::string& account) {
    return tev::store::SecureStore::shared().stringFor(service, account);
}

void tevSecureRemove(const std::string& service, const std::string& account) {
    tev::store::SecureStore::shared().remove(service, account);
}

bool tevWriteFileAtomically(const std::filesystem::path& path, const std::string& bytes) {
    // Mode 0600 lets only the owner read and write the file.
    return tev::store::writeFileAtomically(path, bytes, 0600);
}

