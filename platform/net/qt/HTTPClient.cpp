#include "net/qt/HTTPClient.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSysInfo>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>

#include "ui/UIApplication.h"

namespace tev::net {

namespace {

QNetworkAccessManager* manager() {
    static QPointer<QNetworkAccessManager> nam;
    if (!nam) nam = new QNetworkAccessManager(QCoreApplication::instance());
    return nam;
}

bool isLoopbackHost(const QString& host) {
    if (host.compare("localhost", Qt::CaseInsensitive) == 0) return true;
    QHostAddress a;
    return a.setAddress(host) && a.isLoopback();
}

// Failure texts name the kind of error and the status, never the address or Qt's own
// error string (which repeats the address, query included).
std::string failureText(QNetworkReply* reply) {
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    std::string text = "network error " + std::to_string(static_cast<int>(reply->error()));
    if (status) text += ", HTTP status " + std::to_string(status);
    return text;
}

}  // namespace

bool HTTPClient::isAllowedAddress(const std::string& url, std::string* why) {
    const QUrl u(QString::fromStdString(url), QUrl::StrictMode);
    auto refuse = [why](const char* w) {
        if (why) *why = w;
        return false;
    };
    if (!u.isValid() || u.host().isEmpty()) return refuse("malformed address");
    const QString scheme = u.scheme().toLower();
    if (scheme == "https") return true;
    if (scheme == "http" && isLoopbackHost(u.host())) return true;
    return refuse("only https addresses are asked (http only on loopback)");
}

std::string HTTPClient::acceptLanguage() {
    // Preferred languages with q falling from 1.0 by 0.1; the list ends with the first
    // entry at 0.5 or below.
    std::vector<std::string> langs;
    for (const QString& l : QLocale::system().uiLanguages()) langs.push_back(l.toStdString());
    return acceptLanguage(langs);
}

std::string HTTPClient::acceptLanguage(const std::vector<std::string>& languages) {
    std::vector<std::string> langs = languages;
    if (langs.empty()) langs.push_back("en");
    std::string out;
    // q counted in tenths: 0.1 taken five times from 1.0 in floating point stays above 0.5.
    int tenths = 10;
    for (const std::string& l : langs) {
        char buf[32];
        std::snprintf(buf, sizeof buf, ";q=%0.1g", tenths / 10.0);
        if (!out.empty()) out += ", ";
        out += l + buf;
        if (tenths <= 5) break;
        --tenths;
    }
    return out;
}

std::string HTTPClient::userAgent() {
    char buf[256];
    const std::string name = QCoreApplication::applicationName().isEmpty()
                                 ? std::string("tev-app")
                                 : QCoreApplication::applicationName().toStdString();
    std::snprintf(buf, sizeof buf, "%s/%s (%s; Linux %s; Scale/%0.2f)", name.c_str(),
                  tev::ui::UIApplication::shortVersionString().c_str(),
                  QSysInfo::currentCpuArchitecture().toStdString().c_str(),
                  QSysInfo::kernelVersion().toStdString().c_str(), tev::ui::UIScreen::scale());
    return buf;
}

void HTTPClient::GETRaw(const std::string& url, const HTTPRequestOptions& options, RawSuccess success,
                        Failure failure) {
    std::string why;
    if (!isAllowedAddress(url, &why)) {
        // Delivered later, like every answer.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [failure, why] { if (failure) failure(why); }, Qt::QueuedConnection);
        return;
    }
    QNetworkRequest req(QUrl(QString::fromStdString(url)));
    req.setRawHeader("Accept-Language", QByteArray::fromStdString(acceptLanguage()));
    req.setRawHeader("User-Agent", QByteArray::fromStdString(userAgent()));
    for (const auto& [k, v] : options.headers) {
        // A header value with a line break would add headers of its own.
        if (v.find_first_of("\r\n") != std::string::npos || k.find_first_of("\r\n:") != std::string::npos) continue;
        req.setRawHeader(QByteArray::fromStdString(k), QByteArray::fromStdString(v));
    }
    req.setTransferTimeout(options.timeoutMs);
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // One plain HTTP/1.1 connection per lookup, closed with it: an answer given up on (too
    // big, too slow) takes its connection along instead of leaving Qt to read it out while
    // another lookup waits for or shares the connection.
    req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    req.setRawHeader("Connection", "close");
    QNetworkReply* reply = manager()->get(req);
    const std::size_t cap = options.maxBytes;
    // Qt stops reading the socket once this much waits unread, so whatever happens to the
    // reply it never holds more than about one cap.
    reply->setReadBufferSize(static_cast<qint64>(std::min<std::size_t>(cap + 1, 64 * 1024)));

    struct Exchange {
        QByteArray body;
        std::string failure;  // set once the exchange is given up
    };
    auto ex = std::make_shared<Exchange>();
    auto giveUp = [reply, ex](std::string why) {
        if (!ex->failure.empty()) return;
        ex->failure = std::move(why);
        QObject::disconnect(reply, &QNetworkReply::readyRead, nullptr, nullptr);
        reply->abort();
    };
    // Reads what is there, never more than one byte past the cap.
    auto take = [reply, ex, cap]() -> bool {
        while (reply->bytesAvailable() > 0) {
            const qint64 room = static_cast<qint64>(cap + 1) - ex->body.size();
            if (room <= 0) return false;
            const QByteArray part = reply->read(std::min<qint64>(room, 64 * 1024));
            if (part.isEmpty()) break;
            ex->body.append(part);
        }
        return static_cast<std::size_t>(ex->body.size()) <= cap;
    };
    auto tooBig = "answer larger than " + std::to_string(cap) + " bytes";
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [take, giveUp, tooBig] {
        if (!take()) giveUp(tooBig);
    });
    auto* deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    const int deadlineMs = options.deadlineMs;
    QObject::connect(deadline, &QTimer::timeout, reply, [giveUp, deadlineMs] {
        giveUp("no complete answer within " + std::to_string(deadlineMs) + " ms");
    });
    deadline->start(std::max(0, deadlineMs));
    QObject::connect(reply, &QNetworkReply::finished, reply,
                     [reply, ex, take, tooBig, deadline, success, failure] {
        deadline->stop();
        reply->deleteLater();
        if (ex->failure.empty() && !take()) ex->failure = tooBig;
        if (!ex->failure.empty()) {
            if (failure) failure(ex->failure);
            return;
        }
        if (reply->error() != QNetworkReply::NoError) {
            if (failure) failure(failureText(reply));
            return;
        }
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status < 200 || status >= 300) {
            if (failure) failure("HTTP status " + std::to_string(status));
            return;
        }
        const std::string type = reply->header(QNetworkRequest::ContentTypeHeader).toString().toStdString();
        if (success) success(status, type, ex->body.toStdString());
    });
}

void HTTPClient::GET(const std::string& url, const HTTPRequestOptions& options, Success success, Failure failure) {
    GETRaw(
        url, options,
        [success, failure](int, const std::string& contentType, const std::string& body) {
            std::string type = contentType.substr(0, contentType.find(';'));
            type.erase(std::remove(type.begin(), type.end(), ' '), type.end());
            std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
            if (type != "application/json" && type != "text/json" && type != "text/javascript") {
                if (failure) failure("answer is not JSON (content type " + type + ")");
                return;
            }
            auto j = nlohmann::ordered_json::parse(body, nullptr, false);
            if (j.is_discarded()) {
                if (failure) failure("answer is not JSON");
                return;
            }
            if (success) success(j);
        },
        failure);
}

}  // namespace tev::net
