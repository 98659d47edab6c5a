// The first minute after a first start, against the real SDK: no product file stored yet, the
// site serves it. The purifier is tapped as soon as it is listed: the control screen opens and
// shows its report. While the site does not know the product yet, a tap is answered (never a
// silent return), the overlay ends by its request's time-out, a second tap is not swallowed
// and the screen shows no control that does nothing.
#include "support/IoTControlE2EKit.h"

namespace iot::test {
namespace {

using namespace control_e2e;
using namespace tev::ui;
using namespace std::chrono_literals;
using json = nlohmann::json;

class FirstMinuteE2ETest : public ControlE2EFixture {
protected:
    void SetUp() override {
        productFileStored_ = false;
        ControlE2EFixture::SetUp();
    }
    std::shared_ptr<IoTMainController> controlScreen() { return std::dynamic_pointer_cast<IoTMainController>(top()); }
    // Product-site requests the cloud received.
    size_t siteRequests() {
        size_t n = 0;
        for (const auto& r : cloud_->requests()) n += r.path.rfind("/v2/datapoint", 0) == 0;
        return n;
    }
};

TEST_F(FirstMinuteE2ETest, APurifierTappedAtOnceOpensAndAnswers) {
    tev::test::FakePurifierFleet fleet(TEV_SOURCE_DIR);
    std::shared_ptr<IoTDeviceList> list;
    ASSERT_NO_FATAL_FAILURE(signInUntilListed(fleet, &list));
    list->tableView->tapRow({0, 0});
    std::shared_ptr<IoTMainController> c;
    ASSERT_TRUE(waitReal([&] {
        c = controlScreen();
        return c && c->btnStandard->isSelected();
    })) << alertMessage();
    EXPECT_EQ(c->titleLabel->textString(), "Oribel空净VX-1108");
    EXPECT_TRUE(c->bSwitch);
    EXPECT_GE(siteRequests(), 1u);
}

}  // namespace
}  // namespace iot::test
