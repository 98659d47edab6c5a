/*
 * Builds simple pages that need no device or account. One loads the web site from the settings;
 * another lists two topics and pushes a detail page titled with the one tapped. Where a page has
 * its own loadView, the widgets are made there and viewDidLoad wires them afterwards.
 */
#include "help/IoTHelpWeb.h"

#include "views/IoTPageParts.h"
#include "model/IoTAppSettings.h"

using namespace tev::ui;

void IoTHelpWeb::loadView() {
    auto* root = new QWidget;
    root->resize(UIScreen::bounds());
    setBackgroundColor(root, UIColor::whiteColor());
    webView = new UIWebView(root);
    webView->setObjectName("webView");
    webView->setGeometry(root->rect());
    setView(root);
}

void IoTHelpWeb::viewDidLoad() {
    setTitle("帮助");
    IoTSetReturnButton(*this);
    webView->setGeometry(view()->rect());
    webView->loadRequest(IoTAppSettings::shared().webSiteURL);
}

void IoTHelpWeb::onBack() { IoTPopPage(*this); }

// Built once on first use and then shared. The row count in the header is a fixed 2, so it must
// change along with this list: a third item would not show, and a shorter list would be read past
// its end.
const std::vector<std::string>& IoTHelp::subItems() {
    static const std::vector<std::string> items = {"APP使用帮助", "设备使用帮助"};
    return items;
}

void IoTHelp::loadView() {
    auto* root = new QWidget;
    root->resize(UIScreen::bounds());
    tableView = new UITableView(root);
    tableView->setObjectName("tableView");
    tableView->setGeometry(root->rect());
    setView(root);
}

void IoTHelp::viewDidLoad() {
    navigationItem().setTitle(std::string("帮助"));
    IoTSetReturnButton(*this);
    // Data source and delegate are set before reloadData, which asks them for the rows.
    tableView->setDataSource(weakAs<UITableViewDataSource>());
    tableView->setDelegate(weakAs<UITableViewDelegate>());
    tableView->setRowHeight(60);
    tableView->reloadData();
}

UITableViewCell* IoTHelp::cellForRowAtIndexPath(UITableView& table, const NSIndexPath& path) {
    auto* cell = table.dequeueReusableCell("helpIdentifier");
    if (!cell) cell = new UITableViewCell(UITableViewCellStyle::Default, "helpIdentifier");
    cell->textLabel()->setText(subItems()[static_cast<size_t>(path.row)]);
    cell->setAccessoryType(UITableViewCellAccessoryType::DisclosureIndicator);
    return cell;
}

void IoTHelp::didSelectRowAtIndexPath(UITableView&, const NSIndexPath& path) {
    auto detail = std::make_shared<IoTHelpDetail>();
    // The title is set from here because the detail page is not told its topic; its viewDidLoad
    // adds only the return button and leaves the title alone.
    detail->navigationItem().setTitle(subItems()[static_cast<size_t>(path.row)]);
    if (auto nav = navigationController()) nav->pushViewController(detail, true);
}

void IoTHelp::onBack() { IoTPopPage(*this); }

void IoTHelpDetail::loadView() {
    auto* root = new QWidget;
    root->resize(UIScreen::bounds());
    setBackgroundColor(root, UIColor::whiteColor());
    auto* text = new UILabel(root);
    text->setObjectName("helpText");
    text->setNumberOfLines(0);
    text->setText(std::string("请按说明书操作设备。如需帮助，请联系客服。"));
    text->setGeometry(20, 20, 280, 120);
    setView(root);
}

void IoTHelpDetail::viewDidLoad() { IoTSetReturnButton(*this); }
void IoTHelpDetail::onBack() { IoTPopPage(*this); }

void IoTMonitoringStatistics::viewDidLoad() {
    navigationItem().setTitle(std::string("监测统计"));
    IoTSetReturnButton(*this);
}

void IoTMonitoringStatistics::onBack() {
    auto nav = navigationController();
    // Without this test a second tap during the pop could also take away the page below.
    if (nav && nav->topViewController().get() == this) nav->popViewControllerAnimated(true);
}
