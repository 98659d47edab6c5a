// One-step onboarding end to end with a fake purifier that understands only Brisklet's code
// (an HF module): the same wizard road, the other engine.
#include "support/IoTWizardE2EKit.h"

namespace iot::test {
namespace {

using namespace tev::ui;
using json = nlohmann::json;

class WizardBriskletE2ETest : public WizardE2ETest {};

TEST_F(WizardBriskletE2ETest, OneStepOnboardingByTheBriskletCode) { onboard("brisklet", "ACCF23000302"); }

}  // namespace
}  // namespace iot::test
