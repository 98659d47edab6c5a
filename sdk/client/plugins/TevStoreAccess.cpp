#include "plugins/TevStoreAccess.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#if __has_include("store/SecureStore.h") && __has_include("store/NSUserDefaults.h")
#include "store/NSUserDefaults.h"
#include "store/SecureStore.h"
#define TEV_CLIENT_HAS_STORE 1
#endif

#ifdef TEV_CLIENT_HAS_STORE

std::filesystem::path tevDocumentsDirectory() { return tev::store::documentsDirectory(); }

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
    return tev::store::writeFileAtomically(path, bytes, 0600);
}

#else

std::filesystem::path tevDocumentsDirectory() {
    std::filesystem::path dir;
    if (const char* d = std::getenv("TEV_DATA_DIR"); d && *d) {
        dir = std::filesystem::path(d) / "Documents";
    } else if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) {
        dir = std::filesystem::path(x) / "tev-purifier" / "Documents";
    } else if (const char* h = std::getenv("HOME"); h && *h) {
        dir = std::filesystem::path(h) / ".local/share/tev-purifier/Documents";
    } else {
        dir = "/tmp/tev-purifier/Documents";
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir;
}

bool tevSecureSet(const std::string&, const std::string&, const std::string&) { return false; }
std::optional<std::string> tevSecureGet(const std::string&, const std::string&) { return std::nullopt; }
void tevSecureRemove(const std::string&, const std::string&) {}

bool tevWriteFileAtomically(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out << bytes;
        if (!out.flush()) return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

#endif
