/*
 * Turns log calls into console output and lines in up to three files of one folder, rotating a
 * file when a line takes it past its size limit. The public methods mostly forward to a State that
 * the detached threads also hold through a shared pointer. A rate-limited line asks the limiter
 * for a ticket, is charged to it, goes to the console, and is then appended under `mu`. Until
 * init() has set a folder, lines reach the console only. `mu` is not recursive, so console output,
 * limiter summaries and log calls that lock it stay outside the locked sections.
 */
#include "tool/TevLogCore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "clock/clock.h"
#include "tool/TevDetachedThread.h"
#include "tool/TevLogCoreState.h"
#include "tool/TevLogFile.h"

namespace tev::log {

void TevLogCore::State::console(int minLevel, const std::string& line) {
    if (!consoleShows(minLevel)) return;
    // A configured callback replaces stderr and gets the line without a newline.
    if (cfg.console) {
        cfg.console(line);
        return;
    }
    // One write for the line and its newline, so lines of several threads never mix.
    std::string out;
    out.reserve(line.size() + 1);
    out += line;
    out += '\n';
    std::size_t off = 0;
    while (off < out.size()) {
        ssize_t n = ::write(STDERR_FILENO, out.data() + off, out.size() - off);
        // An interrupted write is tried again and a short one continues from `off`; any other
        // failure gives up the rest of this line, since there is nowhere left to report it.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

// Picks the counter by the address of the FILE* member, not by its value, so callers must pass the
// member itself: a local copy would be counted as the module file. It also works while the member
// is null, which rotate() needs.
std::uint64_t& TevLogCore::State::sizeOf(FILE* const& f) {
    if (&f == &sysFile) return sysSize;
    if (&f == &bizFile) return bizSize;
    return moduleSize;
}

std::string TevLogCore::State::systemInfoLine() const {
    return formatLogLine("[SYS][DEBUG][%s][%s:%d %s][appID:%s,phoneID:%s,phoneModel:%s,phoneOS:%s,phoneOSVer:%s,"
                      "verSDK:%s,logDir:%s,printLevel:%d]",
                      timeString().c_str(), baseName(__FILE__), __LINE__, "logBuildSysInfoLine", s.appID.c_str(),
                      s.phoneID.c_str(), s.phoneModel.c_str(), s.phoneOS.c_str(), s.phoneOSVersion.c_str(),
                      s.sdkVersion.c_str(), s.folder.c_str(), printLevel.load());
}

void TevLogCore::State::openSys() {
    sysFile = openFile(path(s.folder, ".sys"), &sysSize);
    if (sysFile == nullptr) return;
    sysOpenTime = tev::clock::nowSeconds();
    // Only an empty file gets the information line; reopening one that already holds lines just
    // continues it.
    if (sysSize == 0) writeTo(sysFile, systemInfoLine());
}

void TevLogCore::State::writeTo(FILE*& f, const std::string& line) {
    if (f == nullptr) return;
    std::fwrite(line.data(), 1, line.size(), f);
    std::fputc('\n', f);
    std::fflush(f);
    // The 1 is the newline: an 80-byte line adds 81. The rotation checks read this counter, so
    // every append to an open file has to pass through here.
    sizeOf(f) += line.size() + 1;
}

TevLogCore::State::Retry& TevLogCore::State::retryFor(const char* ending) {
    if (std::strcmp(ending, ".sys") == 0) return sysRetry;
    if (std::strcmp(ending, ".biz") == 0) return bizRetry;
    return moduleRetry;
}

void TevLogCore::State::clearOld(const char* ending) {
    const std::string old = path(s.folder, ending) + ".old";
    // A nonzero delay means the last upload of this kind failed. With a delay of 4000, ".sys.old"
    // becomes ".sys.old.kept"; with 0 it is deleted.
    if (retryFor(ending).delayMs != 0 && fileSize(old) >= 0) {
        const std::string kept = old + ".kept";
        std::remove(kept.c_str());
        std::rename(old.c_str(), kept.c_str());
        return;
    }
    std::remove(old.c_str());
}

// Runs after the append, so the line that crosses the limit stays in the old file. A size equal to
// the limit does not rotate yet. If the reopening fails, `sysFile` stays null and the next line
// tries again.
void TevLogCore::State::checkSys() {
    if (sysFile == nullptr || sysSize <= cfg.sysRotateBytes) return;
    std::fclose(sysFile);
    sysFile = nullptr;
    clearOld(".sys");
    std::rename(path(s.folder, ".sys").c_str(), path(s.folder, ".sys.old").c_str());
    openSys();
}

void TevLogCore::State::rotate(FILE*& f, const char* ending, time_t& when) {
    // Without a folder the path would be just the base name, relative to the working directory.
    if (s.folder.empty()) return;
    if (f != nullptr) {
        std::fclose(f);
        f = nullptr;
    }
    const std::string cur = path(s.folder, ending);
    const std::string old = cur + ".old";
    // An empty file is simply reopened, so it cannot push out an ".old" that still holds lines.
    if (fileSize(cur) >= 1) {
        clearOld(ending);
        std::rename(cur.c_str(), old.c_str());
    }
    // `f` is null here, and sizeOf() still finds its counter by address. `when` moves only if the
    // opening succeeded.
    f = openFile(cur, &sizeOf(f));
    if (f != nullptr) when = tev::clock::nowSeconds();
}

// Reached from openFile() with `mu` held, so it may write to the console only; going through
// writeSysLine() would lock `mu` again and deadlock. `refusedMu` guards just the set and is
// released before the output.
void TevLogCore::State::refused(const std::string& why) {
    {
        std::lock_guard<std::mutex> lk(refusedMu);
        if (!refusedTold.insert(why).second) return;
    }
    console(kLevelAlways, CORE_LINE("ERROR", "log file refused: %s", why.c_str()));
}

FILE* TevLogCore::State::openFile(const std::string& p, std::uint64_t* size) {
    std::string why;
    FILE* f = openLogFile(p, size, &why);
    if (f == nullptr && !why.empty()) refused(why);
    return f;
}

// Goes around the limiter, so summaries are not charged to anyone. The caller must not hold `mu`,
// which writeSysLine() takes.
void TevLogCore::State::writeSummaries(std::vector<LineLimiter::Summary>& due) {
    for (const LineLimiter::Summary& d : due) writeSysLine(d.minLevel, d.line);
    due.clear();
}

LineLimiter::Ticket TevLogCore::State::check(int minLevel, const void* site, PeerKey peer, bool dump) {
    if (site == nullptr) return {{}, nullptr, minLevel, true, false};  // the log's own line: never bounded
    std::vector<LineLimiter::Summary> due;
    const LineLimiter::Ticket t =
        limiter.check(limiter.payerOf(site, peer), site, minLevel, tev::clock::monoMillis(), &due, dump);
    // Summaries that fell due are written before the ticket is returned, so they precede the line
    // the caller is about to make.
    writeSummaries(due);
    return t;
}

void TevLogCore::State::write(const LineLimiter::Ticket& t, const std::string& line) {
    if (!t.admitted) {
        // A refused line never reaches console or file; at most it serves as the sample in a later
        // summary.
        if (t.wantsSample) limiter.sample(t, line);
        return;
    }
    // A ticket without a site comes from the unbounded path in check() and has no budget to
    // charge.
    if (t.site != nullptr) limiter.charge(t, line.size() + 1, tev::clock::monoMillis());
    writeSysLine(t.minLevel, line);
}

void TevLogCore::State::writeSys(int minLevel, const std::string& line, const void* site, PeerKey peer) {
    write(check(minLevel, site, peer), line);
}

void TevLogCore::State::writeSysLine(int minLevel, const std::string& line) {
    // Done before locking, so a slow console does not hold up threads that need the files. Lines
    // of two threads may therefore appear in a different order on the console and in the file.
    console(minLevel, line);
    std::lock_guard<std::mutex> lk(mu);
    if (s.folder.empty()) return;
    if (sysFile == nullptr) openSys();
    writeTo(sysFile, line);
    checkSys();
}

// Takes the line by value because control characters are escaped in place. Records do not pass
// through the limiter.
void TevLogCore::State::writeBiz(int minLevel, std::string line) {
    escapeControls(line);
    console(minLevel, line);
    std::lock_guard<std::mutex> lk(mu);
    if (s.folder.empty()) return;
    // With no size rule the file is opened on demand and the record is written at once; this path
    // never rotates it.
    if (cfg.bizRotateBytes == 0) {
        if (bizFile == nullptr) bizFile = openFile(path(s.folder, ".biz"), &bizSize);
        writeTo(bizFile, line);
        return;
    }
    if (bizFile == nullptr) {
        // The record reached the console only; the file is there for the following ones.
        bizFile = openFile(path(s.folder, ".biz"), &bizSize);
        if (bizFile != nullptr) bizRotateTime = tev::clock::nowSeconds();
        return;
    }
    writeTo(bizFile, line);
    if (bizSize > cfg.bizRotateBytes) rotate(bizFile, ".biz", bizRotateTime);
}

void TevLogCore::State::writeModule(const char* mac, const char* did, const char* productKey, int len, const unsigned char* bytes) {
    if (len < 1 || bytes == nullptr) return;
    // Module lines come from datagrams anyone on the network may send, never asked for.
    static LogSite moduleSite;
    const LineLimiter::Ticket t = check(kLevelAlways, &moduleSite, peerKey(mac));
    // Leaves before any formatting, so a flood of refused datagrams costs little more than the
    // check.
    if (!t.admitted && !t.wantsSample) return;
    // A refused line is only a sample, so at most 16 bytes are formatted: of a 1400-byte datagram,
    // the first 16.
    std::string line = moduleLine(mac, did, productKey, bytes, t.admitted ? len : std::min(len, 16));
    if (!t.admitted) return limiter.sample(t, line);
    limiter.charge(t, line.size() + 1, tev::clock::monoMillis());
    console(kLevelAlways, line);
    std::lock_guard<std::mutex> lk(mu);
    // The console output and the charge have already happened, so they apply even when no module
    // file is kept.
    if (s.folder.empty() || !cfg.moduleFile) return;
    if (moduleFile == nullptr) {
        moduleFile = openFile(path(s.folder, ".nuvant"), &moduleSize);
        if (moduleFile == nullptr) return;
        moduleTime = tev::clock::nowSeconds();
    }
    writeTo(moduleFile, line);
    // Rotates on reaching the limit, unlike ".sys" and ".biz", which must exceed it: at 10241 a
    // file of exactly 10241 bytes is rotated.
    if (moduleSize >= cfg.moduleRotateBytes) rotate(moduleFile, ".nuvant", moduleTime);
}

void TevLogCore::State::writeSystemInfo() {
    {
        // Once a minute at least: a flood that stopped gets its summary line.
        std::vector<LineLimiter::Summary> due;
        limiter.sweep(tev::clock::monoMillis(), &due);
        writeSummaries(due);
    }
    // Locked only after the summaries, which take `mu` themselves. The information line then goes
    // straight to the file, past console and limiter.
    std::lock_guard<std::mutex> lk(mu);
    if (s.folder.empty()) return;
    if (sysFile == nullptr) openSys();
    writeTo(sysFile, systemInfoLine());
    checkSys();
}

TevLogCore::TevLogCore(LogCoreConfig config) : state_(std::make_shared<State>()) {
    if (!config.tlsPort) config.tlsPort = [] { return 443; };
    if (!config.caFile) config.caFile = [] { return std::string(); };
    if (!config.startProbe) config.startProbe = [] {};
    if (!config.resolve) config.resolve = plainResolve;
    // The limiter's settings are read before `config` is moved from below. An empty `console` is
    // left as it is, since console() takes that to mean stderr.
    state_->limiter.setPeersPayOwnBudget(config.peersPayOwnBudget);
    state_->limiter.setWholeLogBound(config.wholeLog);
    state_->cfg = std::move(config);
}

// Does not wait for the threads. Each holds its own reference to the State, and the last holder to
// let go closes the files.
TevLogCore::~TevLogCore() { state_->stop = true; }

int TevLogCore::init(const LogIdentity& id) {
    State& st = *state_;
    auto missing = [](const char* v) { return v == nullptr || v[0] == '\0'; };
    // Later checks overwrite earlier ones, so the highest failing number is returned: a missing
    // host and a missing SDK version give 8. `appID` may be empty but not null.
    int check = 0;
    if (missing(id.openAPIHost)) check = 1;
    if (id.openAPIPort < 1) check = 2;
    if (id.appID == nullptr) check = 3;
    if (missing(id.phoneID)) check = 4;
    if (missing(id.phoneModel)) check = 5;
    if (missing(id.phoneOS)) check = 6;
    if (missing(id.phoneOSVersion)) check = 7;
    if (missing(id.sdkVersion)) check = 8;
    if (missing(id.cacheFolder)) check = 9;
    if (id.printLevel > 3) check = 10;
    if (check != 0) return check;

    int result = 0;
    // True for the first call on this core only; later calls leave the switches as they are and
    // start no second uploader.
    if (!st.initialisedOnce.exchange(true)) {
        st.sysSwitch = 0;
        st.bizSwitch = 1;
        if (st.cfg.uploaderThread) {
            // The argument carries its own reference to the State, so the thread can outlive this
            // object. If the start fails, it is still owned here and must be deleted.
            auto* arg = new ThreadArg{state_};
            if (tevStartDetachedThread(threadLogUpload, arg) != 0) {
                delete arg;
                result = 11;
            }
        }
        st.uploaderStarted = true;  // marked whatever the outcome: no second uploader
    }

    std::string folder;
    std::string why;
    if (!makeLogFolder(id.cacheFolder, st.cfg.subFolder, &folder, &why)) {
        if (!why.empty()) st.refused(why);
        return 9;
    }
    // Creating and renaming files in a folder needs both write and search permission. A folder
    // error, 9, takes precedence over a failed thread start, 11.
    if (access(folder.c_str(), W_OK | X_OK) != 0) return 9;
    if (result == 11) return 11;

    {
        std::lock_guard<std::mutex> lk(st.mu);
        // Counted in a local first, so a failed opening leaves the counter of the current ".biz"
        // untouched.
        std::uint64_t bizSize = 0;
        // Opening the new ".biz" is the test of the new folder, made before anything old is
        // closed.
        FILE* biz = st.openFile(st.path(folder, ".biz"), &bizSize);
        const bool hadFolder = !st.s.folder.empty();
        // If the first initialisation fails here, no settings are stored; with an earlier folder
        // in use, the new identity is taken even though its files stay.
        if (biz != nullptr || hadFolder) {
            st.s.host = id.openAPIHost;
            st.s.port = id.openAPIPort;
            st.s.appID = id.appID;
            st.s.phoneID = id.phoneID;
            st.s.phoneModel = id.phoneModel;
            st.s.phoneOS = id.phoneOS;
            st.s.phoneOSVersion = id.phoneOSVersion;
            st.s.sdkVersion = id.sdkVersion;
            st.printLevel = id.printLevel;
        }
        if (biz != nullptr) {
            for (FILE** f : {&st.sysFile, &st.bizFile, &st.moduleFile}) {
                if (*f != nullptr) std::fclose(*f);
                *f = nullptr;
            }
            st.bizFile = biz;
            st.bizSize = bizSize;
            // Must be set before openSys(), which builds its path from it.
            st.s.folder = folder;
            st.openSys();
            if (st.cfg.moduleFile) st.moduleFile = st.openFile(st.path(folder, ".nuvant"), &st.moduleSize);
            const time_t now = tev::clock::nowSeconds();
            st.sysOpenTime = now;
            st.moduleTime = now;
        } else {
            // The earlier folder's files stay open: nothing is lost while the new one is unusable.
            result = 9;
        }
    }
    // Outside the locked block because writeSys() takes `mu`. After a 9 from the block above, the
    // line still goes to the earlier folder's ".sys", if there is one.
    st.writeSys(kLevelDebug,
                CORE_LINE("DEBUG", "log init host %s, port %d, appID %s, phoneID %s, phoneModel %s, phoneOS %s, "
                          "phoneOSVer %s, verSDK %s, dir %s, printLevel %d, result %d",
                          // The phone id is the anonymous account's credential.
                          id.openAPIHost, id.openAPIPort, id.appID, "******", id.phoneModel, id.phoneOS,
                          id.phoneOSVersion, id.sdkVersion, id.cacheFolder, id.printLevel, result));
    return result;
}

void TevLogCore::writeSys(int minLevel, const std::string& line, const void* site, PeerKey peer) {
    state_->writeSys(minLevel, line, site, peer);
}
LineLimiter::Ticket TevLogCore::check(int minLevel, const void* site, PeerKey peer, bool dump) {
    return state_->check(minLevel, site, peer, dump);
}
void TevLogCore::write(const LineLimiter::Ticket& ticket, const std::string& line) { state_->write(ticket, line); }
void TevLogCore::setPeer(PeerKey peer, Payer payer) { state_->limiter.setPeer(peer, payer); }
void TevLogCore::clearPeer(PeerKey peer) { state_->limiter.clearPeer(peer); }
Payer TevLogCore::payerOfPeer(PeerKey peer) { return state_->limiter.payerOfPeer(peer); }
bool TevLogCore::consoleShows(int minLevel) const { return state_->consoleShows(minLevel); }
void TevLogCore::writeBiz(int minLevel, const std::string& line) { state_->writeBiz(minLevel, line); }
void TevLogCore::writeModule(const char* mac, const char* did, const char* productKey, int len,
                             const unsigned char* bytes) {
    state_->writeModule(mac, did, productKey, len, bytes);
}
void TevLogCore::writeSystemInfo() { state_->writeSystemInfo(); }

// Returning 0 says only that the thread was started, not how the exchange ended.
int TevLogCore::provision(const char* host, int port, const char* appID, const char* uid, const char* token) {
    State& st = *state_;
    if (folder().empty()) {
        st.writeSys(kLevelError, CORE_LINE("ERROR", "please call init API first!!!"));
        return 1;
    }
    if (host == nullptr || host[0] == '\0' || port < 1 || appID == nullptr || uid == nullptr || uid[0] == '\0' ||
        token == nullptr) {
        // The token is left out of the message, being a credential; null strings are replaced
        // before they reach "%s".
        st.writeSys(kLevelError, CORE_LINE("ERROR", "Invalid parameter, host %s, port %d, appID %s, uid %s",
                                           host ? host : "(null)", port, appID ? appID : "(null)",
                                           uid ? uid : "(null)"));
        return 1;
    }
    {
        // Copied before the thread starts, since its argument carries only the State. The caller's
        // pointers need not outlive this call.
        std::lock_guard<std::mutex> lk(st.mu);
        st.s.host = host;
        st.s.port = port;
        st.s.appID = appID;
        st.s.uid = uid;
        st.s.token = token;
    }
    auto* arg = new ThreadArg{state_};
    if (tevStartDetachedThread(threadProvision, arg) != 0) {
        // Saved at once, because the delete and the logging calls may change errno.
        int e = errno;
        delete arg;
        st.writeSys(kLevelError, CORE_LINE("ERROR", "create threadProvision failed errno %d: %s", e, strerror(e)));
        return 1;
    }
    return 0;
}

int TevLogCore::provisionNow() { return state_->provisionNow(); }
void TevLogCore::uploaderPass() { state_->uploaderPass(); }
int TevLogCore::uploadFile(const std::string& path) { return state_->uploadFile(path); }

void TevLogCore::setPrintLevel(int level) {
    // A level outside 0 to 3 is ignored and the current one stays: after 2, a call with 5 leaves
    // 2.
    if (level >= 0 && level <= 3) state_->printLevel = level;
}
int TevLogCore::printLevel() const { return state_->printLevel.load(); }
std::uint32_t TevLogCore::sysSwitch() const { return state_->sysSwitch.load(); }
std::uint32_t TevLogCore::bizSwitch() const { return state_->bizSwitch.load(); }
void TevLogCore::setSwitches(std::uint32_t sys, std::uint32_t biz) {
    state_->sysSwitch = sys;
    state_->bizSwitch = biz;
}

// Returns a copy made under the lock, so it stays valid if init() changes the folder later. Must
// not be called with `mu` held.
std::string TevLogCore::folder() const {
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->s.folder;
}

std::string TevLogCore::filePath(const std::string& ending) const {
    std::string f = folder();
    // The parts are joined without a separator, so the folder has to end in a slash: "/c/Daemon/"
    // with "TevSDKLogFile" and ".sys" gives "/c/Daemon/TevSDKLogFile.sys".
    return f.empty() ? std::string() : f + state_->cfg.baseName + ending;
}

bool TevLogCore::uploaderStarted() const { return state_->uploaderStarted.load(); }

}  // namespace tev::log
