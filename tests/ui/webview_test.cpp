// Web view pages come through QNetworkAccessManager from a local HTTP peer; pull to refresh
// starts loading once.
#include "support/UITestSupport.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <thread>

namespace tev::ui::test {
namespace {

// A one-file HTTP server on loopback: "/help.html" is a page, anything else is 404.
class TinyHttp {
public:
    TinyHttp() {
        // Port 0 lets the system pick a free port, which url() then reads back from the server.
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            // One signal can stand for several waiting connections, so all of them are taken.
            while (QTcpSocket* s = server_.nextPendingConnection()) {
                QObject::connect(s, &QTcpSocket::readyRead, [this, s] {
                    buffer_ += s->readAll();
                    // A request may arrive in pieces. Nothing is answered until the blank line
                    // that ends the headers is there.
                    if (!buffer_.contains("\r\n\r\n")) return;
                    // "GET /help.html HTTP/1.1" split at spaces has the path at index 1; value()
                    // gives an empty array instead of failing when there is no such part.
                    QByteArray path = buffer_.split(' ').value(1);
                    buffer_.clear();
                    requests.push_back(path.toStdString());
                    QByteArray body = path == "/help.html"
                                          ? QString::fromUtf8("<html><body><h1>帮助</h1><p>长按设备按键5秒</p></body></html>").toUtf8()
                                          : QByteArray("not here");
                    QByteArray status = path == "/help.html" ? "200 OK" : "404 Not Found";
                    // Content-Length counts bytes, which is why the page is turned into UTF-8
                    // before its size is taken: a Chinese character is three bytes there.
                    s->write("HTTP/1.1 " + status + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                             QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
                    // The socket closes only after the bytes still waiting have been written, so
                    // the reply is not cut short.
                    s->disconnectFromHost();
                });
            }
        });
    }
    std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(server_.serverPort()) + path; }
    std::vector<std::string> requests;

private:
    QTcpServer server_;
    // Shared by all connections, so requests have to come one after another, as they do in these
    // tests.
    QByteArray buffer_;
};

// Writes the delegate calls in the order they come, so a test can compare the whole sequence;
// `allow` is the answer to the question whether to load.
class WebDelegate : public UIWebViewDelegate {
public:
    std::vector<std::string> calls;
    bool allow = true;
    bool shouldStartLoadWithRequest(UIWebView&, const std::string& url) override {
        calls.push_back("should " + url.substr(url.rfind('/')));
        return allow;
    }
    void webViewDidStartLoad(UIWebView&) override { calls.push_back("start"); }
    void webViewDidFinishLoad(UIWebView&) override { calls.push_back("finish"); }
    void didFailLoadWithError(UIWebView&, const std::string&) override { calls.push_back("fail"); }
};

class WebViewTest : public UITest {
protected:
    // Real sockets: wait for the loopback peer, not for a duration under test.
    void waitUntilLoaded(UIWebView* web) {
        // At most 400 rounds of 5 ms, about two seconds. After that the test goes on and its own
        // checks fail, so a lost reply cannot hang the run.
        for (int i = 0; i < 400 && web->isLoading(); ++i) {
            settle();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        settle();
    }
};

TEST_F(WebViewTest, LoadsAPageAndReportsStartAndFinish) {
    TinyHttp http;
    auto screen = std::make_shared<UIViewController>();
    showInWindow(screen);
    auto* web = new UIWebView(screen->view());
    web->setGeometry(screen->view()->rect());
    web->show();
    auto d = std::make_shared<WebDelegate>();
    web->setDelegate(d);
    web->loadRequest(http.url("/help.html"));
    // Still loading for certain: no events have run since the request, so no reply can have been
    // handled.
    EXPECT_TRUE(web->isLoading());
    waitUntilLoaded(web);
    EXPECT_EQ(d->calls, (std::vector<std::string>{"should /help.html", "start", "finish"}));
    EXPECT_TRUE(web->toPlainText().contains(QString::fromUtf8("长按设备按键5秒")));
    // Exactly one request: the page must not be fetched twice.
    EXPECT_EQ(http.requests, std::vector<std::string>{"/help.html"});
}

TEST_F(WebViewTest, ErrorsAndRefusalsReachTheDelegate) {
    TinyHttp http;
    auto screen = std::make_shared<UIViewController>();
    showInWindow(screen);
    auto* web = new UIWebView(screen->view());
    auto d = std::make_shared<WebDelegate>();
    web->setDelegate(d);

    web->loadRequest(http.url("/missing"));
    waitUntilLoaded(web);
    // A 404 counts as a failed load although the server did answer with a body.
    EXPECT_EQ(d->calls, (std::vector<std::string>{"should /missing", "start", "fail"}));

    d->calls.clear();
    web->loadRequest("http://127.0.0.1:1/closed");  // nothing listens there
    waitUntilLoaded(web);
    EXPECT_EQ(d->calls.back(), "fail");

    d->calls.clear();
    d->allow = false;
    web->loadRequest(http.url("/help.html"));
    // Checked without waiting: a refusal is settled inside loadRequest, and neither "start" nor
    // "fail" follows it.
    EXPECT_FALSE(web->isLoading());
    EXPECT_EQ(d->calls, (std::vector<std::string>{"should /help.html"}));
}

// Counts the notices, so that a repeated one shows as 2.
class Refresher : public PullToRefreshViewDelegate {
public:
    int starts = 0;
    void pullToRefreshViewDidStartLoading(PullToRefreshView&) override { ++starts; }
};

class OneSection : public UITableViewDataSource {
public:
    int numberOfRowsInSection(UITableView&, int) override { return 3; }
    UITableViewCell* cellForRowAtIndexPath(UITableView&, const NSIndexPath&) override {
        return new UITableViewCell(UITableViewCellStyle::Default, "c");
    }
};

TEST_F(WebViewTest, PullToRefreshStartsLoadingOnceAndFinishes) {
    auto screen = std::make_shared<UIViewController>();
    UIWindow* w = showInWindow(screen);
    auto* table = new UITableView(screen->view());
    table->setGeometry(0, 64, 320, 504);
    table->show();
    auto data = std::make_shared<OneSection>();
    table->setDataSource(data);
    table->reloadData();
    auto refresher = std::make_shared<Refresher>();
    auto* pull = new PullToRefreshView(table, refresher);

    // A short pull springs back; a long one starts loading and tells the delegate once.
    testkit::drag(w, QPoint(160, 150), QPoint(160, 180));
    // The finger moved 180 - 150 = 30 points here and moves 100 in the next drag; the threshold
    // lies between what these two reach.
    EXPECT_EQ(pull->state(), PullToRefreshView::State::Normal);
    EXPECT_EQ(refresher->starts, 0);
    testkit::drag(w, QPoint(160, 150), QPoint(160, 250));
    EXPECT_TRUE(pull->isLoading());
    EXPECT_EQ(refresher->starts, 1);
    // While loading, the list stays pushed down by the threshold; finishLoading() takes that inset
    // back to 0.
    EXPECT_EQ(table->contentInsetTop(), PullToRefreshView::kThreshold);
    testkit::drag(w, QPoint(160, 150), QPoint(160, 250));
    EXPECT_EQ(refresher->starts, 1);  // already loading

    pull->finishLoading(true);
    EXPECT_FALSE(pull->isLoading());
    EXPECT_EQ(table->contentInsetTop(), 0);
    // Loading started from code does not call the delegate; a second start is nothing.
    pull->startLoading();
    pull->startLoading();
    EXPECT_TRUE(pull->isLoading());
    // Still 1, from the long drag. Neither of the two starts from code added to it.
    EXPECT_EQ(refresher->starts, 1);
}

}  // namespace
}  // namespace tev::ui::test
