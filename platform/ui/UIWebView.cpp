/*
 * Fetches a page over the network, or takes HTML directly, shows it in the text browser and tells
 * the delegate of the start and then of the finish or failure. At most one reply is current and
 * reply_ holds it; a new load or a stop detaches it first, so that it can't report any more. A
 * clicked link comes back through loadRequest, where the delegate may refuse it. finished()
 * chooses the decoding and whether the body is shown as HTML or as plain text.
 */
#include "ui/UIWebView.h"

#include "ui/UIFont.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>

namespace tev::ui {

UIWebView::UIWebView(QWidget* parent) : QTextBrowser(parent) {
    setObjectName("webView");
    setOpenLinks(false);
    setFrameShape(QFrame::NoFrame);
    setFont(UIFont::systemFontOfSize(15));
    nam_ = new QNetworkAccessManager(this);
    nam_->setProxy(QNetworkProxy::NoProxy);
    // Links are resolved against url_, so it must hold the shown page's address: on a page at
    // /help/a.html the link b.html loads /help/b.html.
    connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl& link) {
        loadRequest(url_.resolved(link).toString().toStdString());
    });
}

UIWebView::~UIWebView() {
    // abort() emits finished at once; without the disconnect it would call into an object that is
    // being destroyed.
    if (reply_) {
        reply_->disconnect(this);
        reply_->abort();
    }
}

void UIWebView::loadRequest(const std::string& url) {
    QUrl u(QString::fromStdString(url));
    // Asked before anything changes, so a refusal also leaves a load in progress running.
    if (auto d = delegate_.lock())
        if (!d->shouldStartLoadWithRequest(*this, url)) return;
    stopLoading();
    url_ = u;
    QNetworkRequest req(u);
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    req.setTransferTimeout(60000);
    reply_ = nam_->get(req);
    QNetworkReply* r = reply_;
    connect(r, &QNetworkReply::finished, this, [this, r] { finished(r); });
    if (auto d = delegate_.lock()) d->webViewDidStartLoad(*this);
}

void UIWebView::loadHTMLString(const std::string& html, const std::string& baseURL) {
    stopLoading();
    url_ = QUrl(QString::fromStdString(baseURL));
    if (auto d = delegate_.lock()) d->webViewDidStartLoad(*this);
    setHtml(QString::fromStdString(html));
    if (auto d = delegate_.lock()) d->webViewDidFinishLoad(*this);
}

void UIWebView::stopLoading() {
    if (!reply_) return;
    QNetworkReply* r = reply_;
    // Cleared and disconnected before abort(), whose finished signal would otherwise report a
    // stopped load as a failed one.
    reply_ = nullptr;
    r->disconnect(this);
    r->abort();
    r->deleteLater();
}

void UIWebView::reload() {
    if (!url_.isEmpty()) loadRequest(url_.toString().toStdString());
}

void UIWebView::finished(QNetworkReply* reply) {
    if (reply != reply_) return;
    reply_ = nullptr;
    reply->deleteLater();
    // The status is 0 when the reply has no HTTP status, as for a file; that counts as success.
    int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError || (status != 0 && (status < 200 || status >= 300))) {
        std::string err = reply->error() != QNetworkReply::NoError ? reply->errorString().toStdString()
                                                                   : "HTTP status " + std::to_string(status);
        if (auto d = delegate_.lock()) d->didFailLoadWithError(*this, err);
        return;
    }
    // After a redirect this is the final address, which the page's relative links need.
    url_ = reply->url();
    QByteArray body = reply->readAll();
    QString type = reply->header(QNetworkRequest::ContentTypeHeader).toString();
    QString charset = "UTF-8";
    // "text/html; charset=GBK; x" gives "GBK": 8 skips "charset=", and the text ends at the next
    // semicolon. A name the decoder doesn't know falls back to UTF-8.
    if (int i = type.indexOf("charset="); i >= 0) charset = type.mid(i + 8).section(';', 0, 0).trimmed();
    QStringDecoder dec(charset.toUtf8().constData());
    if (!dec.isValid()) dec = QStringDecoder(QStringDecoder::Utf8);
    QString text = dec.decode(body);
    bool html = type.contains("html") || url_.path().endsWith(".html") || url_.path().endsWith(".htm") ||
                text.trimmed().startsWith('<');
    if (html)
        setHtml(text);
    else
        setPlainText(text);
    if (auto d = delegate_.lock()) d->webViewDidFinishLoad(*this);
}

}  // namespace tev::ui
