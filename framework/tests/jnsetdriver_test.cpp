// Information sets inside a driver module (KwJnSetTest): the functional-device set and a
// child's set loaded from the registry with their defaults, their blocks, the set saved
// back, a block from outside applied whole or refused whole, and every allocation of
// DriverEntry failing in turn.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "simkernel/registry.h"
#include "simtest.h"

namespace kwsim::test {
namespace {

using Bytes = std::vector<uint8_t>;

// The driver's Parameters key; each load deletes it whole, so no Block, Default, Applied or
// IncomingRefused value from an earlier load or case can satisfy the next checks.
const char16_t kParameters[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\KwJnSetTest\\Parameters";

// Header line in registry text form for the same key as kParameters; the value lines that follow
// it in the text land under that key.
const char kSection[] = "[\\Registry\\Machine\\System\\CurrentControlSet\\Services\\KwJnSetTest\\Parameters]\n";
// Only four items of the functional set are given; the others take their defaults, which kBlock
// marks "(default)".
const char kFunctional[] =
    "\"TypeOfDevice\"=dword:00000022\n\"DeviceName\"=\"KwUBus\"\n\"DeviceIndexingPolicyType\"=dword:00000101\n"
    "\"SymbolicLinkName\"=\"KwLink\"\n";
// Header for the Child1 subkey; Load appends it and the child's values only when a child text is
// passed.
const char kChildSection[] = "[\\Registry\\Machine\\System\\CurrentControlSet\\Services\\KwJnSetTest\\Parameters\\Child1]\n";
// The child's set; the test reads its block back and expects it to start with ContextID 2,
// TypeOfDevice 0x1B and 6 as the length of "KwUSer".
const char kChild[] =
    "\"ContextID\"=dword:00000002\n\"TypeOfDevice\"=dword:0000001b\n\"DeviceName\"=\"KwUSer\"\n"
    "\"DeviceTextDescription\"=\"USB Serial Port\"\n\"BusQueryDeviceID\"=\"KWBUS\\\\PORT\"\n"
    "\"BusQueryHardwareIDs\"=\"KWBUS\\\\PORT\"\n\"BusTypeGuid\"=\"{4D36E978-E325-11CE-BFC1-08002BE10318}\"\n"
    "\"LegacyBusType\"=dword:0000000f\n";

// The functional set's block for kFunctional: eleven items in their declared order.
const Bytes kBlock = {
    0x22, 0, 0, 0,                                     // TypeOfDevice
    6, 0, 0, 0, 'K', 'w', 'U', 'B', 'u', 's', 0,       // DeviceName
    0x01, 0x01, 0, 0,                                  // DeviceIndexingPolicyType
    0, 0, 0, 0,                                        // NumberChildDevices (default)
    6, 0, 0, 0, 'K', 'w', 'L', 'i', 'n', 'k', 0,       // SymbolicLinkName
    1, 0, 0, 0,                                        // DeviceIsExclusive (default)
    4, 0, 0, 0,                                        // IoType (default)
    1, 0, 0, 0,                                        // DisplayInUi (default)
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                // ReadClientType, OutgoingWriteType, LowestStackLayer
};

// Returns nullopt both when the key cannot be opened and when the value is missing; callers that
// use -> without checking rely on the value being there.
std::optional<RegValue> Value(const std::u16string& path, const std::u16string& name)
{
    RegKey key;
    RegValue v;
    if (!NT_SUCCESS(GetRegistry().Open(nullptr, path, &key)) || !NT_SUCCESS(GetRegistry().QueryValue(key, name, &v)))
        return std::nullopt;
    return v;
}

// Used to tell whether the driver created a subkey such as Applied.
bool KeyExists(const std::u16string& path)
{
    RegKey key;
    return NT_SUCCESS(GetRegistry().Open(nullptr, path, &key));
}

// Lower-case two-digit bytes joined by commas, the form a hex: value takes in registry text:
// {0x22, 0, 6} gives "22,00,06". An empty vector gives "", so the "empty" case writes a value with
// no bytes.
std::string Hex(const Bytes& b)
{
    std::string out;
    for (size_t i = 0; i < b.size(); i++) {
        char t[4];
        // Every byte but the last is followed by a comma, so there is no trailing comma.
        snprintf(t, sizeof t, i + 1 < b.size() ? "%02x," : "%02x", b[i]);
        out += t;
    }
    return out;
}

// Each test loads the KwJnSetTest driver against registry text it writes first, then reads back
// what the driver stored under Parameters.
class SetDriverTest : public SimTest {
protected:
    // Parameters (and a child when given) as the registry text form, then the driver.
    NTSTATUS Load(const std::string& parameters, const std::string& child = "")
    {
        RegKey old;
        if (NT_SUCCESS(GetRegistry().Open(nullptr, kParameters, &old))) GetRegistry().DeleteTree(old);
        std::string text = kSection + parameters;
        if (!child.empty()) text += kChildSection + child;
        std::string error;
        EXPECT_TRUE(LoadRegistryText(text, &error)) << error;
        // Cleared so the "left behind" search below sees only this load's messages.
        ClearDebugOutput();
        driver = LoadDriver("KwJnSetTest");
        EXPECT_EQ(DebugOutput().find("left behind"), std::string::npos) << DebugOutput();
        // Only a successful entry is unloaded; the values the driver wrote stay in the registry
        // for the test to read after Load returns.
        NTSTATUS status = driver.entryStatus;
        if (NT_SUCCESS(status)) {
            EXPECT_TRUE(UnloadDriver(driver));
        }
        return status;
    }
    LoadedDriver driver;
};

TEST_F(SetDriverTest, ADriverLoadsItsSetsWritesTheirBlocksAndSavesTheDefaults)
{
    ASSERT_EQ(Load(kFunctional, kChild), STATUS_SUCCESS);
    auto block = Value(kParameters, u"Block");
    ASSERT_TRUE(block);
    EXPECT_EQ(block->type, ULONG(REG_BINARY));
    // The block of the functional set as loaded, defaults included.
    EXPECT_EQ(block->data, kBlock);

    // The whole set, defaults included, in the subkey; texts with their terminators.
    std::u16string defaults = std::u16string(kParameters) + u"\\Default";
    EXPECT_EQ(Value(defaults, u"IoType")->data, (Bytes{4, 0, 0, 0}));
    EXPECT_EQ(Value(defaults, u"DeviceIsExclusive")->data, (Bytes{1, 0, 0, 0}));
    auto name = Value(defaults, u"DeviceName");
    EXPECT_EQ(name->type, ULONG(REG_SZ));
    // REG_SZ data is UTF-16 with its terminator: six characters and a terminator give 14 bytes.
    EXPECT_EQ(name->data, (Bytes{'K', 0, 'w', 0, 'U', 0, 'B', 0, 'u', 0, 's', 0, 0, 0}));
    RegKey key;
    ASSERT_EQ(GetRegistry().Open(nullptr, defaults, &key), STATUS_SUCCESS);
    RegKeyInfo info;
    ASSERT_EQ(GetRegistry().QueryKey(key, &info), STATUS_SUCCESS);
    // One value per item of the functional set, matching the eleven items of kBlock.
    EXPECT_EQ(info.values, 11u);

    // The child's block: 40 values, 9 texts with length and terminator, 83 text bytes.
    auto child = Value(std::u16string(kParameters) + u"\\Child1", u"Block");
    ASSERT_TRUE(child);
    // Each text adds a 4-byte length and a 1-byte terminator to its characters, as "KwUBus" takes
    // 4 + 6 + 1 = 11 bytes in kBlock: 160 + 45 + 83 = 288 bytes.
    EXPECT_EQ(child->data.size(), 40u * 4 + 9u * 5 + 83);
    EXPECT_EQ(Bytes(child->data.begin(), child->data.begin() + 12), (Bytes{2, 0, 0, 0, 0x1B, 0, 0, 0, 6, 0, 0, 0}));
    // No Incoming value was given, so nothing was refused.
    EXPECT_FALSE(Value(kParameters, u"IncomingRefused"));
}

TEST_F(SetDriverTest, AnInvalidSetFailsTheDriver)
{
    // Each load adds one bad item to otherwise valid text: "=-" deletes a value given earlier in
    // the same text, so the set lacks DeviceName or LegacyBusType.
    EXPECT_EQ(Load(std::string(kFunctional) + "\"IoType\"=dword:00000008\n"), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Load(std::string(kFunctional) + "\"DeviceName\"=-\n"), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Load(kFunctional, std::string(kChild) + "\"DeviceState_PowerSystemWorking\"=dword:00000005\n"),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Load(kFunctional, std::string(kChild) + "\"LegacyBusType\"=-\n"), STATUS_UNSUCCESSFUL);
}

TEST_F(SetDriverTest, ABlockFromOutsideIsAppliedWholeOrNotAtAll)
{
    Bytes renamed = kBlock;
    // Index 11 is the 'B' of "KwUBus" (length at 4..7, characters from 8); index 38 is the first
    // byte of IoType, after SymbolicLinkName's terminator at 33 and DeviceIsExclusive at 34..37.
    renamed[11] = 'S';  // KwUSus
    renamed[38] = 0x10;  // IoType: direct I/O
    struct {
        const char* what;
        Bytes block;
        bool applied;
    } cases[] = {
        {"a whole block", renamed, true},
        {"one byte short", Bytes(renamed.begin(), renamed.end() - 1), false},
        {"cut in a text", Bytes(renamed.begin(), renamed.begin() + 12), false},
        {"one byte over", [&] { Bytes b = renamed; b.push_back(0); return b; }(), false},
        {"a text's length off by one", [&] { Bytes b = renamed; b[4] = 5; return b; }(), false},
        {"an I/O type of 8", [&] { Bytes b = renamed; b[38] = 8; return b; }(), false},
        {"empty", Bytes{}, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The case's bytes become a REG_BINARY Incoming value beside the valid functional set, so
        // the driver always loads.
        std::string incoming = "\"Incoming\"=hex:" + Hex(c.block) + "\n";
        ASSERT_EQ(Load(kFunctional + incoming), STATUS_SUCCESS);
        std::u16string applied = std::u16string(kParameters) + u"\\Applied";
        // Exactly one outcome: Applied is created, or IncomingRefused is written and Applied is
        // absent.
        EXPECT_EQ(KeyExists(applied), c.applied);
        EXPECT_EQ(Value(kParameters, u"IncomingRefused").has_value(), !c.applied);
        if (c.applied) {
            EXPECT_EQ(Value(applied, u"IoType")->data, (Bytes{0x10, 0, 0, 0}));
            EXPECT_EQ(Value(applied, u"DeviceName")->data, (Bytes{'K', 0, 'w', 0, 'U', 0, 'S', 0, 'u', 0, 's', 0, 0, 0}));
        }
        // Block holds the set as loaded from the registry even when an incoming block was applied.
        EXPECT_EQ(Value(kParameters, u"Block")->data, kBlock) << "the block as loaded";
    }
}

TEST_F(SetDriverTest, EveryAllocationOfDriverEntryFailingLeavesNothing)
{
    std::string incoming = std::string(kFunctional) + "\"Incoming\"=hex:" + Hex(kBlock) + "\n";
    // The count of one successful load sets how many allocations are failed in turn below.
    uint64_t before = PoolAllocationCount();
    ASSERT_EQ(Load(incoming, kChild), STATUS_SUCCESS);
    uint64_t attempts = PoolAllocationCount() - before;
    ASSERT_GT(attempts, 100u) << "the two sets' items, names, defaults and values";
    for (uint64_t n = 1; n <= attempts; n++) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        RegKey old;
        // Registry rebuilt each round, since a round whose entry succeeded has written Block,
        // Default and IncomingRefused.
        if (NT_SUCCESS(GetRegistry().Open(nullptr, kParameters, &old))) GetRegistry().DeleteTree(old);
        std::string error;
        ASSERT_TRUE(LoadRegistryText(kSection + incoming + kChildSection + kChild, &error)) << error;
        ClearDebugOutput();
        // The fault covers only LoadDriver; it is cleared before the checks and the unload that
        // follow.
        PoolFailNth(n);
        LoadedDriver failed = LoadDriver("KwJnSetTest");
        PoolClearFaults();
        EXPECT_EQ(DebugOutput().find("left behind"), std::string::npos) << DebugOutput();
        if (NT_SUCCESS(failed.entryStatus)) {
            // Only reading the incoming block can fail without failing the driver: the
            // block is then refused whole.
            EXPECT_TRUE(Value(kParameters, u"IncomingRefused").has_value());
            EXPECT_FALSE(KeyExists(std::u16string(kParameters) + u"\\Applied"));
            EXPECT_TRUE(UnloadDriver(failed));
        }
        // Nothing stays allocated whether DriverEntry failed or the driver was unloaded.
        EXPECT_TRUE(LivePoolBlocks().empty());
    }
    // With no fault, the same registry text again loads and applies the incoming block.
    ASSERT_EQ(Load(incoming, kChild), STATUS_SUCCESS) << "a later load works";
    EXPECT_TRUE(KeyExists(std::u16string(kParameters) + u"\\Applied"));
}

}  // namespace
}  // namespace kwsim::test
