/*
 * Gives out product file texts from a cache keyed by path. Each request stats the file first and
 * returns the kept text while modification time and size are unchanged; otherwise it reads the
 * file, converts it to UTF-8 and replaces the entry. The mutex guards the map but is not held
 * during the disk read, so two threads may read the same new version at once, and the later one's
 * entry stays.
 */
#include "plugins/TevProductFileText.h"

#include <sys/stat.h>

#include <atomic>
#include <map>
#include <mutex>

#include "plugins/TevSDKClientLog.h"
#include "store/NSUserDefaults.h"

namespace {

struct Entry {
    long long mtimeNs = 0;
    long long size = -1;
    // Null for a version that could not be read.
    std::shared_ptr<const std::string> text;
};

std::mutex gMu;
// The map is never destroyed, so threads still running at process exit can use it. Callers hold
// gMu.
std::map<std::string, Entry>& entries() {
    static auto* m = new std::map<std::string, Entry>();
    return *m;
}
std::atomic<std::size_t> gReads{0};
// No product file comes near this; a larger one is not read into memory.
constexpr std::size_t kMaxProductFileBytes = 4 * 1024 * 1024;

bool plainName(const std::string& s) {
    // The two dot names would pass the character test below, so they are refused by name.
    if (s.empty() || s == "." || s == ".." || s.size() > 128) return false;
    for (unsigned char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// Each continuation byte carries six bits: 0xE9 is written as C3 A9.
void appendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool validUtf8(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The number of continuation bytes that the lead byte announces.
        std::size_t n;
        if (c < 0x80) n = 0;
        else if ((c >> 5) == 6) n = 1;
        else if ((c >> 4) == 14) n = 2;
        else if ((c >> 3) == 30) n = 3;
        else return false;
        // A sequence cut off by the end of the text is refused before the loop could read past it:
        // size 2 with n = 2 at i = 0 stops here.
        if (i + n >= s.size() && n > 0) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
        }
        i += n + 1;
    }
    return true;
}

std::string fromUtf16(const std::string& s, bool bigEndian) {
    std::string out;
    // Starts behind the two-byte mark; an odd last byte is dropped.
    for (std::size_t i = 2; i + 1 < s.size(); i += 2) {
        unsigned a = static_cast<unsigned char>(s[i]), b = static_cast<unsigned char>(s[i + 1]);
        unsigned u = bigEndian ? (a << 8 | b) : (b << 8 | a);
        if (u >= 0xD800 && u < 0xDC00 && i + 3 < s.size()) {
            unsigned c = static_cast<unsigned char>(s[i + 2]), d = static_cast<unsigned char>(s[i + 3]);
            unsigned lo = bigEndian ? (c << 8 | d) : (d << 8 | c);
            if (lo >= 0xDC00 && lo < 0xE000) {
                // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra
                // step of i skips the low half.
                appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                i += 2;
                continue;
            }
        }
        // A surrogate without its partner becomes the replacement character.
        appendUtf8(out, u >= 0xD800 && u < 0xE000 ? 0xFFFD : u);
    }
    return out;
}

std::string asUtf8(std::string bytes) {
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) return bytes.substr(3);
    if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') return fromUtf16(bytes, false);
    if (bytes.size() >= 2 && bytes[0] == '\xFE' && bytes[1] == '\xFF') return fromUtf16(bytes, true);
    if (validUtf8(bytes)) return bytes;
    std::string out;
    // A Latin-1 byte equals its code point, so this conversion cannot fail.
    for (unsigned char c : bytes) appendUtf8(out, c);
    return out;
}

// Only a regular file of this user, as the daemon reads it.
std::optional<std::string> readFile(const std::string& path) {
    // Counts attempts, so a read that fails is included.
    ++gReads;
    std::string bytes, why;
    if (!tev::store::readOwnFile(path, kMaxProductFileBytes, &bytes, &why)) {
        if (!why.empty()) TEV_CLIENT_LOG_ERROR("product file not read: %s", why.c_str());
        return std::nullopt;
    }
    return asUtf8(std::move(bytes));
}

}  // namespace

std::optional<std::string> tevProductFilePath(const std::string& folder, const std::string& productKey) {
    if (folder.empty() || !plainName(productKey)) return std::nullopt;
    std::string path = folder;
    if (path.back() != '/') path += '/';
    return path + productKey + ".json";
}

std::optional<std::string> tevProductFileText(const std::string& path) {
    auto text = tevProductFileSharedText(path);
    if (!text) return std::nullopt;
    return *text;
}

std::shared_ptr<const std::string> tevProductFileSharedText(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::lock_guard<std::mutex> lk(gMu);
        // Forgetting the entry makes a file that comes back with the same time and size be read
        // afresh.
        entries().erase(path);
        return nullptr;
    }
    long long mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    long long size = static_cast<long long>(st.st_size);
    {
        std::lock_guard<std::mutex> lk(gMu);
        auto it = entries().find(path);
        // A kept null is returned as well, so an unreadable file is not tried again until its time
        // or size changes.
        if (it != entries().end() && it->second.mtimeNs == mtime && it->second.size == size) return it->second.text;
    }
    auto read = readFile(path);
    auto text = read ? std::make_shared<const std::string>(std::move(*read)) : nullptr;
    std::lock_guard<std::mutex> lk(gMu);
    // The stamp was taken before the read. If the file changed in between, the next stat differs
    // from it and the file is read again. Callers still holding the former text keep it alive
    // through their own pointer.
    entries()[path] = Entry{mtime, size, text};
    return text;
}

std::size_t tevProductFileReads() { return gReads.load(); }
