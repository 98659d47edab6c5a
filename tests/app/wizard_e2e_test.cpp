// One-step onboarding end to end: a fake purifier that understands the daemon's
// multicast-address code hears the datagrams, joins the demo network and announces itself;
// the wizard ends on the device list with the purifier in it.
#include "support/IoTWizardE2EKit.h"

namespace iot::test {
namespace {

using namespace tev::ui;
using json = nlohmann::json;

class WizardMulticastE2ETest : public WizardE2ETest {};

TEST_F(WizardMulticastE2ETest, OneStepOnboardingByTheMulticastAddressCode) { onboard("multicast-address", "ACCF23000301"); }

}  // namespace
}  // namespace iot::test
