#pragma once
// A web view for the help and about pages: a QTextBrowser whose pages are fetched by a
// QNetworkAccessManager (http, https, file), with the start/finish/fail delegate.
#include <QPointer>
#include <QTextBrowser>
#include <QUrl>
#include <memory>
#include <string>

#include <QNetworkReply>

class QNetworkAccessManager;

namespace tev::ui {

class UIWebView;

class UIWebViewDelegate {
public:
    virtual ~UIWebViewDelegate() = default;
    // Asked for every load, the first included; false leaves the page as it is.
    virtual bool shouldStartLoadWithRequest(UIWebView&, const std::string& /*url*/) { return true; }
    virtual void webViewDidStartLoad(UIWebView&) {}
    virtual void webViewDidFinishLoad(UIWebView&) {}
    virtual void didFailLoadWithError(UIWebView&, const std::string& /*error*/) {}
};

class UIWebView : public QTextBrowser {
    Q_OBJECT
public:
    explicit UIWebView(QWidget* parent = nullptr);
    ~UIWebView() override;
    void setDelegate(std::weak_ptr<UIWebViewDelegate> d) { delegate_ = std::move(d); }
    void loadRequest(const std::string& url);
    void loadHTMLString(const std::string& html, const std::string& baseURL = "");
    void stopLoading();
    void reload();
    bool isLoading() const { return reply_ != nullptr; }
    std::string currentURL() const { return url_.toString().toStdString(); }

private:
    void finished(QNetworkReply* reply);
    QNetworkAccessManager* nam_;
    QPointer<QNetworkReply> reply_;
    QUrl url_;
    std::weak_ptr<UIWebViewDelegate> delegate_;
};

}  // namespace tev::ui
