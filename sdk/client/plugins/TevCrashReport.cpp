/*
 * Installs a terminate handler that records an uncaught C++ exception before the process dies. The
 * handler gathers the exception's type and message, the call stack, the load address and the CPU
 * type, joins them into one text, logs it, emits a "crash" business record and writes the text to
 * error.log. It then hands over to the handler that was installed before, and aborts if that one
 * returns.
 */
#include "plugins/TevCrashReport.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <link.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <typeinfo>

#include "plugins/TevSDKClientLog.h"
#include "plugins/TevWifiError.h"
#include "plugins/TevStoreAccess.h"

namespace {

std::terminate_handler gPrevious = nullptr;

std::string demangle(const char* name) {
    int status = 0;
    // The demangler allocates its result with malloc, so it is copied and freed here; a name it
    // cannot decode is used as it stands.
    char* text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = (status == 0 && text != nullptr) ? text : name;
    std::free(text);
    return out;
}

std::string callStackSymbols() {
    void* frames[64];
    int n = backtrace(frames, 64);
    char** symbols = backtrace_symbols(frames, n);
    std::string text = "(\n";
    for (int i = 0; i < n; ++i) {
        text += "\t";
        text += symbols != nullptr ? symbols[i] : "?";
        text += i + 1 < n ? ",\n" : "\n";
    }
    text += ")";
    // backtrace_symbols returns one block holding both the array and its texts, so a single free
    // releases all of it; the result may be null, in which case each frame prints as "?".
    std::free(symbols);
    return text;
}

[[noreturn]] void exceptionHandler() {
    std::string name = "std::terminate";
    std::string reason;
    // Without an active exception, as when std::terminate is called directly, the preset name
    // stays and the reason is empty.
    if (std::type_info* type = abi::__cxa_current_exception_type()) {
        name = demangle(type->name());
        try {
            // Rethrowing is the way to reach the message of an exception whose type is unknown
            // here; one not derived from std::exception leaves the reason empty.
            std::rethrow_exception(std::current_exception());
        } catch (const std::exception& e) {
            reason = e.what();
        } catch (...) {
        }
    }
    std::string text =
        tevCrashText(name, reason, callStackSymbols(), tevExecutableBaseAddress(), tevCpuType());
    TevSDKClientLogError("[SYS][CRASH][%s][%s:%d %s][%s]", TevSDKClientLogTimeString(), tevClientLogBaseName(__FILE__),
                         __LINE__, __func__, text.c_str());
    std::optional<std::string> traceFunction = tevCrashTraceFunction(reason);
    tevClientLogBIZ("crash", "",
                    {{"app_name", tevExecutableName()},
                     {"app_version", tevAppVersion()},
                     {"trace_function", traceFunction ? tev::Value(*traceFunction) : tev::Value()}});
    // A report that cannot be written is lost without notice.
    tevWriteFileAtomically(tevDocumentsDirectory() / "error.log", text);
    if (gPrevious != nullptr && gPrevious != exceptionHandler) gPrevious();
    std::abort();
}

}  // namespace

void TevCrashReport::initCrashReport() {
    static std::once_flag once;
    // Runs once only: a second call would store this handler as its own predecessor and lose the
    // real one.
    std::call_once(once, [] { gPrevious = std::set_terminate(exceptionHandler); });
}

std::string tevCrashText(const std::string& name, const std::string& reason, const std::string& symbols,
                         const std::string& baseAddress, const std::string& cpuType) {
    // The colon and comma of the last line are the full-width U+FF1A and U+FF0C.
    return name + "\n" + reason + "\n" + symbols + "\nBase Address\xEF\xBC\x9A" + baseAddress +
           "\xEF\xBC\x8C" "CPU Type\xEF\xBC\x9A" + cpuType;
}

// Cuts the text after the first "]" that is followed by a colon: "-[Foo bar]: failed" gives "-[Foo
// bar]". Without that pair there is no result.
std::optional<std::string> tevCrashTraceFunction(const std::string& reason) {
    auto pos = reason.find("]:");
    if (pos == std::string::npos) return std::nullopt;
    return reason.substr(0, pos + 1);
}

std::string tevExecutableName() {
    char path[4096];
    // readlink adds no terminator, so one byte is kept free for it.
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) return "";
    path[n] = '\0';
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : "";
}

std::string tevExecutableBaseAddress() {
    // The first loaded image is the executable itself (its name is empty in the list).
    struct Found {
        bool found = false;
        ElfW(Addr) address = 0;
    } found;
    dl_iterate_phdr(
        [](struct dl_phdr_info* info, size_t, void* data) -> int {
            auto* f = static_cast<Found*>(data);
            if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') {
                // The load bias of a non-PIE executable is 0: use its first segment instead.
                ElfW(Addr) lowest = 0;
                for (int i = 0; i < info->dlpi_phnum; ++i) {
                    if (info->dlpi_phdr[i].p_type == PT_LOAD) {
                        // Load segments are listed by ascending address, so the first is the
                        // lowest. With a bias of 0 and a first segment at 0x400000 the result is
                        // 0x400000.
                        lowest = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
                        break;
                    }
                }
                f->found = true;
                f->address = lowest;
                return 1;
            }
            return 0;
        },
        &found);
    if (!found.found) return "";
    char text[32];
    std::snprintf(text, sizeof(text), "%p", reinterpret_cast<void*>(found.address));
    return text;
}

std::string tevCpuType() {
    struct utsname u {};
    if (uname(&u) != 0) return "";
    return u.machine;
}

std::string tevAppVersion() {
    // Only an unset variable falls back; an empty one is returned as it is.
    const char* v = std::getenv("TEV_APP_VERSION");
    return v != nullptr ? v : "1.0.0";
}
