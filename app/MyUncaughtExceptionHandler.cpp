/*
 * Turns an exception into a text report and a mail link. currentException() gathers type name,
 * message and call stack into one record, which reportText() and mailURL() each format. The
 * terminate handler passes that record to handleException() and then aborts, because a terminate
 * handler must not return. TakeException() shares the report file, so whichever runs last
 * determines its content.
 */
#include "MyUncaughtExceptionHandler.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <QFile>
#include <QSaveFile>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "model/IoTAppSettings.h"
#include "model/IoTLog.h"
#include "store/NSUserDefaults.h"
#include "ui/UIApplication.h"

namespace {

std::string joined(const std::vector<std::string>& parts, const std::string& sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
    return out;
}

// Percent-escapes what a URL may not carry as it is (UTF-8 bytes, spaces, brackets, quotes),
// leaving the link's own delimiters.
std::string percentEscaped(const std::string& s) {
    // The percent sign is not in this list, so one in a message becomes %25 and cannot be read as
    // the start of an escape.
    static const std::string keep = "-._~:/?&=@!$'()*+,;";
    std::string out;
    // Unsigned, because isalnum is undefined for negative values, which UTF-8 bytes would be as
    // signed chars.
    for (unsigned char c : s) {
        if (std::isalnum(c) && c < 0x80) out += static_cast<char>(c);
        else if (keep.find(static_cast<char>(c)) != std::string::npos) out += static_cast<char>(c);
        else {
            // Room for the percent sign, two hex digits and the terminator: a space, 0x20, gives
            // "%20".
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

bool writeReport(const std::filesystem::path& file, const std::string& report) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    // QSaveFile writes to a temporary file and replaces the target on commit, so a failed write
    // leaves an earlier report intact. A folder that could not be created shows up as a failed
    // open.
    QSaveFile out(QString::fromStdString(file.string()));
    if (!out.open(QIODevice::WriteOnly)) return false;
    out.write(report.data(), static_cast<qint64>(report.size()));
    return out.commit();
}

std::string demangled(const char* name) {
    int status = 0;
    // __cxa_demangle allocates with malloc, hence free as the deleter. A name it cannot decode is
    // returned raw.
    std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && d ? std::string(d.get()) : std::string(name);
}

}  // namespace

std::filesystem::path MyUncaughtExceptionHandler::applicationDocumentsDirectory() const {
    return tev::store::documentsDirectory();
}

void MyUncaughtExceptionHandler::setDefaultHandler() { std::set_terminate(IoTUncaughtExceptionHandler); }

std::terminate_handler MyUncaughtExceptionHandler::getHandler() { return std::get_terminate(); }

std::string MyUncaughtExceptionHandler::reportText(const IoTExceptionInfo& e) {
    return "========异常错误报告========\nname:" + e.name + "\nreason:\n" + e.reason + "\ncallStackSymbols:\n" +
           joined(e.callStackSymbols, "\n");
}

std::string MyUncaughtExceptionHandler::mailURL(const IoTExceptionInfo& e) {
    const std::string link = "mailto:" + IoTAppSettings::shared().crashReportMail +
                             "?subject=Velaro净化器客户端bug报告&body=很抱歉应用出现故障,感谢您的配合!发送这封邮件可协助我们改善此应用<br>错误详情:<br>" +
                             e.name + "<br>--------------------------<br>" + e.reason +
                             "<br>---------------------<br>" + joined(e.callStackSymbols, "<br>");
    return percentEscaped(link);
}

void MyUncaughtExceptionHandler::handleException(const IoTExceptionInfo& e) {
    writeReport(MyUncaughtExceptionHandler().applicationDocumentsDirectory() / "Exception.txt", reportText(e));
    tev::ui::UIApplication::sharedApplication().openURL(mailURL(e));
}

void MyUncaughtExceptionHandler::TakeException(const IoTExceptionInfo& e) {
    const std::string report = reportText(e);
    writeReport(MyUncaughtExceptionHandler().applicationDocumentsDirectory() / "Exception.txt", report);
    IoTLog("+[MyUncaughtExceptionHandler TakeException:]:60 " + report);
}

IoTExceptionInfo MyUncaughtExceptionHandler::currentException() {
    IoTExceptionInfo info;
    if (auto* type = abi::__cxa_current_exception_type()) info.name = demangled(type->name());
    // An exception_ptr can be read only by rethrowing it. Anything not derived from std::exception
    // keeps an empty reason: throw 42 gives the name "int" and no text.
    if (std::exception_ptr p = std::current_exception()) {
        try {
            std::rethrow_exception(p);
        } catch (const std::exception& e) {
            info.reason = e.what();
        } catch (...) {
        }
    }
    void* frames[64];
    const int n = backtrace(frames, 64);
    // The strings lie in the same block as the array, so one free releases both. Frames beyond 64
    // are cut off, and a null result leaves the stack empty.
    if (char** symbols = backtrace_symbols(frames, n)) {
        for (int i = 0; i < n; ++i) info.callStackSymbols.emplace_back(symbols[i]);
        std::free(symbols);
    }
    return info;
}

void IoTUncaughtExceptionHandler() {
    MyUncaughtExceptionHandler::handleException(MyUncaughtExceptionHandler::currentException());
    std::abort();
}
