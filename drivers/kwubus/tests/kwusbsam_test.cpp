// The bus device's acceptance rule on hardware IDs as Plug and Play may give them.
#include "jnpooledtest.h"
#include "kwusbsam.h"

namespace kwsim::test {
namespace {

class UsbSamRuleTest : public PooledTest {};

TEST_F(UsbSamRuleTest, HardwareIdsAreJudgedUpperCasedAndProductIdsBeginningWithFAreNotOurs)
{
    struct Case {
        const char* id;
        bool ours;
    } cases[] = {
        {"USB\\VID_1209&PID_7304&REV_0100&MI_00", true},
        {"usb\\vid_1209&pid_7304&mi_01", true},      // compared after upper-casing
        {"USB\\VID_1209&PID_0FA0", true},
        {"USB\\VID_1209&PID_F0A0", false},
        {"usb\\vid_1209&pid_f0a0&mi_00", false},
        {"USB\\VID_1208&PID_7304", false},           // another vendor
        {"USB\\VID_1209", false},                    // no product
        {"KWUBUS\\KWPORT", false},
        // Held anywhere in the ID; only an ID that begins with the prefix is judged by its
        // product's first digit.
        {"X_USB\\VID_1209&PID_F0A0", true},
    };
    for (const Case& c : cases) {
        CJnString id;
        ASSERT_EQ(id.m_Copy(c.id), STATUS_SUCCESS);
        EXPECT_EQ(CKwUsbSamDriver::sm_IsOurHardwareId(id), c.ours) << c.id;
    }
}

}  // namespace
}  // namespace kwsim::test
