// The INF reader: the syntax as Windows reads it, the choice of model and install section,
// and what installing a device from a file writes into the registry.
#include "simmachine/inf.h"

#include <gtest/gtest.h>

#include "simkernel/pnp.h"
#include "simkernel/registry.h"
#include "simtest.h"

namespace kwsim::machine {
namespace {

using Fields = std::vector<std::string>;

TEST(InfSyntax, LinesSplitIntoKeyAndFieldsAsWindowsReadsThem)
{
    // Each line is parsed alone in a [Test] section; the cases show quotes guarding commas,
    // semicolons and blanks, doubled quotes, only the first '=' splitting, no '=' giving an empty
    // key, empty fields kept and %% giving one '%'.
    struct Case {
        const char* line;
        const char* key;
        Fields fields;
    } cases[] = {
        {"a = b, c ,d", "a", {"b", "c", "d"}},
        {"plain, list , of,fields", "", {"plain", "list", "of", "fields"}},
        {"k = \"quoted, with comma\" , x", "k", {"quoted, with comma", "x"}},
        {"k = \"  keeps blanks  \"", "k", {"  keeps blanks  "}},
        {"k = \"a \"\"quote\"\" inside\"", "k", {"a \"quote\" inside"}},
        {"k = one ; and a comment", "k", {"one"}},
        {"k = \"semi;colon\" ; comment", "k", {"semi;colon"}},
        {"k = x,,y", "k", {"x", "", "y"}},
        {"k =", "k", {}},
        {"k = a = b", "k", {"a = b"}},
        {"HKR,USB\\EndPoint1,EndPointAddress,0x00010001,0x81", "", {"HKR", "USB\\EndPoint1", "EndPointAddress", "0x00010001", "0x81"}},
        {"k = 50%% off", "k", {"50% off"}},
        {"k = %Name%, %dq%", "k", {"Value of name", "a \"q\""}},
        {"%Name% = x", "Value of name", {"x"}},
        {"k = %12%\\KwUBus36.sys", "k", {"\\SystemRoot\\System32\\drivers\\KwUBus36.sys"}},
    };
    for (const Case& c : cases) {
        // [Strings] comes after the tested line, so %name% substitution must draw on the whole
        // file, not only lines above it.
        std::string text = std::string("[Version]\n[Test]\n") + c.line + "\n[Strings]\nname = \"Value of name\"\ndq = \"a \"\"q\"\"\"\n";
        Inf inf;
        std::string error;
        ASSERT_TRUE(inf.Parse(text, &error)) << c.line << ": " << error;
        // Looking up "test" and then "TEST" checks that section names ignore case.
        ASSERT_EQ(inf.Section("test").size(), 1u) << c.line;
        const InfLine& l = inf.Section("TEST")[0];
        EXPECT_EQ(l.key, c.key) << c.line;
        EXPECT_EQ(l.fields, c.fields) << c.line;
    }
}

TEST(InfSyntax, ContinuedLinesAndCaseInsensitiveNames)
{
    Inf inf;
    std::string error;
    // The two backslash continuations join three physical lines into one, which keeps the number
    // of its first line: 4.
    ASSERT_TRUE(inf.Parse("[version]\nClass = Ports\n[Models]\nd = Sec, \\\n   ID1, \\\n   ID2\n", &error)) << error;
    ASSERT_EQ(inf.Section("MODELS").size(), 1u);
    EXPECT_EQ(inf.Section("models")[0].fields, (Fields{"Sec", "ID1", "ID2"}));
    EXPECT_EQ(inf.Section("models")[0].number, 4);
    EXPECT_EQ(inf.Value("VERSION", "class"), "Ports");
}

TEST(InfSyntax, MalformedFilesAreRefusedWithTheLine)
{
    // Line numbers count from 1; a missing [Version] has no line to report.
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"[Version\n", "line 1: section header without ']'"},
        {"k = v\n[Version]\n", "line 1: text before the first section"},
        {"[Version]\nk = \"open\n", "line 2: unterminated quote"},
        {"[Version]\nk = %Missing%\n", "line 2: string %Missing% is not defined"},
        {"[Version]\nk = 100% \n", "line 2: '%' without its closing '%'"},
        {"[Other]\nk = v\n", "no [Version] section"},
    };
    for (const Case& c : cases) {
        Inf inf;
        std::string error;
        EXPECT_FALSE(inf.Parse(c.text, &error)) << c.text;
        EXPECT_EQ(error, c.message) << c.text;
    }
}

// Manufacturer decorations decide which models count: Maker lists NTamd64 and NTx86, Other only
// NTarm64, Plain none; the install sections test the choice between .NTamd64, .NT and the bare
// name.
constexpr const char* kModels = R"([Version]
Signature = "$WINDOWS NT$"
Class = Ports
ClassGuid = {4D36E978-E325-11CE-BFC1-08002BE10318}

[Manufacturer]
%Mfg% = Maker, NTamd64, NTx86
Other = OtherModels, NTarm64
Plain = PlainModels

[Maker.NTx86]
Wrong platform = X86Install, BUS\DEV_1

[Maker.NTamd64]
Device one = OneInstall, bus\dev_1
Device two = TwoInstall, BUS\DEV_2, BUS\DEV_2&COMMON
Generic    = GenericInstall, BUS\CLASS_GENERIC

[OtherModels.NTarm64]
Arm only = ArmInstall, BUS\DEV_3

[PlainModels]
Plain device = PlainInstall, BUS\DEV_4

[OneInstall.NTamd64]
[OneInstall.NT]
[OneInstall]
[TwoInstall.NT]
[TwoInstall]
[GenericInstall]
[PlainInstall]

[Strings]
Mfg = "Maker"
)";

TEST(InfModels, TheBestModelOfThePlatformWins)
{
    Inf inf;
    std::string error;
    ASSERT_TRUE(inf.Parse(kModels, &error)) << error;
    // Only Maker.NTamd64 and the undecorated PlainModels are read, so models for NTx86 or NTarm64
    // never match.
    EXPECT_EQ(inf.ModelsSections(), (Fields{"Maker.NTamd64", "PlainModels"}));
    struct Case {
        std::vector<std::u16string> hardware, compatible;
        const char* description;  // "" when nothing matches
        const char* install;
        int rank;
    } cases[] = {
        // IDs compare without case; the decorated install section is preferred.
        {{u"BUS\\DEV_1&REV_0100", u"BUS\\DEV_1"}, {}, "Device one", "OneInstall.NTamd64", 1},
        // .NT when there is no platform section.
        {{u"BUS\\DEV_2"}, {}, "Device two", "TwoInstall.NT", 0},
        {{u"BUS\\DEV_X"}, {u"BUS\\DEV_2&COMMON"}, "Device two", "TwoInstall.NT", 0x1000},
        // A hardware ID beats a compatible one, an earlier compatible one a later one.
        {{u"BUS\\DEV_X", u"BUS\\CLASS_GENERIC"}, {u"BUS\\DEV_2&COMMON"}, "Generic", "GenericInstall", 1},
        {{u"BUS\\DEV_X"}, {u"BUS\\CLASS_GENERIC", u"BUS\\DEV_2&COMMON"}, "Generic", "GenericInstall", 0x1000},
        // Models of another platform do not count; an undecorated manufacturer does.
        {{u"BUS\\DEV_3"}, {}, "", "", 0},
        {{u"BUS\\DEV_4"}, {}, "Plain device", "PlainInstall", 0},
        {{u"BUS\\DEV_1X"}, {}, "", "", 0},
    };
    for (const Case& c : cases) {
        auto m = inf.Match(c.hardware, c.compatible);
        // Only used in failure messages; the IDs here are ASCII, so narrowing each unit keeps them
        // readable.
        std::string what = std::string(c.hardware[0].begin(), c.hardware[0].end());
        if (!*c.description) {
            EXPECT_FALSE(m.has_value()) << what;
            continue;
        }
        ASSERT_TRUE(m.has_value()) << what;
        EXPECT_EQ(m->description, c.description) << what;
        EXPECT_EQ(m->installSection, c.install) << what;
        EXPECT_EQ(m->rank, c.rank) << what;
    }
}

// ---- installing: what a file writes ----

class InfInstall : public kwsim::test::SimTest {
protected:
    // Returns empty when the key or value is missing, and then leaves *type untouched.
    static std::vector<uint8_t> Raw(const std::u16string& path, const char16_t* name, ULONG* type = nullptr)
    {
        RegKey key;
        RegValue v;
        if (!NT_SUCCESS(GetRegistry().Open(nullptr, path, &key)) || !NT_SUCCESS(GetRegistry().QueryValue(key, name, &v)))
            return {};
        if (type) *type = v.type;
        return v.data;
    }
    static std::u16string Text(const std::u16string& path, const char16_t* name)
    {
        auto raw = Raw(path, name);
        std::u16string s(raw.size() / 2, 0);
        memcpy(s.data(), raw.data(), s.size() * 2);
        while (!s.empty() && s.back() == 0) s.pop_back();
        return s;
    }
    // The file's text installed on BUS\DEV_1\5&1&0 from the model its hardware ID matches;
    // what installing said ("" on success, "parse: ..." or "no match" when it did not get
    // that far).
    static std::string InstallDev1(const std::string& text)
    {
        Inf inf;
        std::string error;
        if (!inf.Parse(text, &error)) return "parse: " + error;
        auto m = inf.Match({u"BUS\\DEV_1"}, {});
        if (!m) return "no match";
        // The instance path matches the one the installing tests read back.
        return InstallFromInf(inf, *m, u"BUS\\DEV_1\\5&1&0", {u"BUS\\DEV_1"}, {}).error;
    }
    static bool Exists(const std::u16string& path)
    {
        RegKey key;
        return NT_SUCCESS(GetRegistry().Open(nullptr, path, &key));
    }
};

// The flag 0x2 on AddService marks the function service; Inst.NT.HW writes under Device
// Parameters, Inst.NT under the class driver key, and ServiceRegs under the service key.
constexpr const char* kDriver = R"([Version]
Signature = "$WINDOWS NT$"
Class = Ports
ClassGuid = {4D36E978-E325-11CE-BFC1-08002BE10318}
[Manufacturer]
%Mfg% = M
[M]
%Desc% = Inst, BUS\DEV_1
[Inst.NT]
AddReg = Soft
[Inst.NT.HW]
AddReg = Hard, Hard2
[Inst.NT.Services]
AddService = KwTestFilter, 0, FilterService
AddService = KwTestFunc, 0x00000002, FuncService
[FuncService]
ServiceType = 1
StartType = 3
ErrorControl = 0x1
ServiceBinary = %12%\kwtestfunc.sys
LoadOrderGroup = Extended Base
AddReg = ServiceRegs
[FilterService]
ServiceType = 1
StartType = 3
ErrorControl = 1
ServiceBinary = %12%\kwtestfilter.sys
[Soft]
HKR,,EnumPropPages32,,"kwui.dll,Pages"
[Hard]
HKR,,Dec,0x00010001,42
HKR,,Hex,0x00010001,0x2A
HKR,,Text,,"some text"
HKR,,Empty,,
HKR,,Expand,0x00020000,"%%SystemRoot%%\x"
HKR,,Multi,0x00010000,"one","two"
HKR,,Bin,1,01,ab,FF
HKR,Sub\Deeper,Inner,0x00010001,7
HKR,KeyOnly,,0x00000010
HKR,,Kept,0x00010003,9
HKR,,Kept,0x00010003,10
[Hard2]
HKR,,Later,0x00010001,1
[ServiceRegs]
HKR,Parameters,Level,0x00010001,3
[Strings]
Mfg = "Maker"
Desc = "Test device"
)";

TEST_F(InfInstall, EveryValueTypeLandsWhereWindowsWritesIt)
{
    Inf inf;
    std::string error;
    ASSERT_TRUE(inf.Parse(kDriver, &error)) << error;
    auto m = inf.Match({u"BUS\\DEV_1"}, {});
    ASSERT_TRUE(m.has_value());
    InfInstallResult r = InstallFromInf(inf, *m, u"BUS\\DEV_1\\5&1&0", {u"BUS\\DEV_1"}, {u"BUS\\GENERIC"});
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.service, u"KwTestFunc") << "the service flagged 0x2 is the function driver";

    const std::u16string base = u"\\Registry\\Machine\\System\\CurrentControlSet\\";
    const std::u16string inst = base + u"Enum\\BUS\\DEV_1\\5&1&0";
    EXPECT_EQ(Text(inst, u"Service"), u"KwTestFunc");
    EXPECT_EQ(Text(inst, u"ClassGUID"), u"{4D36E978-E325-11CE-BFC1-08002BE10318}");
    EXPECT_EQ(Text(inst, u"Class"), u"Ports");
    EXPECT_EQ(Text(inst, u"DeviceDesc"), u"Test device");
    EXPECT_EQ(Text(inst, u"Mfg"), u"Maker");
    EXPECT_EQ(Text(inst, u"Driver"), r.driverKey);
    // The driver key is the class GUID plus the first instance number, 0000.
    EXPECT_EQ(r.driverKey, u"{4D36E978-E325-11CE-BFC1-08002BE10318}\\0000");

    const std::u16string drv = base + u"Control\\Class\\" + r.driverKey;
    EXPECT_EQ(Text(drv, u"EnumPropPages32"), u"kwui.dll,Pages");
    EXPECT_EQ(Text(drv, u"InfSection"), u"Inst.NT");
    // MatchingDeviceId keeps the ID as the file writes it, in lower case, not as the device
    // reports it.
    EXPECT_EQ(Text(drv, u"MatchingDeviceId"), u"bus\\dev_1");

    const std::u16string hw = inst + u"\\Device Parameters";
    ULONG type = 0;
    // 42 and 0x2A both become the same little-endian DWORD.
    EXPECT_EQ(Raw(hw, u"Dec", &type), (std::vector<uint8_t>{42, 0, 0, 0}));
    EXPECT_EQ(type, ULONG(REG_DWORD));
    EXPECT_EQ(Raw(hw, u"Hex"), (std::vector<uint8_t>{42, 0, 0, 0}));
    // "some text" is 9 units, so 10 with the terminator, 20 bytes.
    EXPECT_EQ(Raw(hw, u"Text", &type).size(), (9u + 1) * 2) << "REG_SZ with its terminator";
    EXPECT_EQ(type, ULONG(REG_SZ));
    // An empty field still writes a REG_SZ holding just its terminator.
    EXPECT_EQ(Raw(hw, u"Empty"), (std::vector<uint8_t>{0, 0}));
    // %% in the file leaves a literal %SystemRoot% in the stored value.
    EXPECT_EQ(Text(hw, u"Expand"), u"%SystemRoot%\\x");
    Raw(hw, u"Expand", &type);
    EXPECT_EQ(type, ULONG(REG_EXPAND_SZ));
    auto multi = Raw(hw, u"Multi", &type);
    EXPECT_EQ(type, ULONG(REG_MULTI_SZ));
    // Each string has its own terminator and the list ends with one more.
    std::u16string expected = std::u16string(u"one") + u'\0' + u"two" + u'\0' + u'\0';
    EXPECT_EQ(multi.size(), expected.size() * 2);
    EXPECT_EQ(memcmp(multi.data(), expected.data(), multi.size()), 0);
    EXPECT_EQ(Raw(hw, u"Bin", &type), (std::vector<uint8_t>{0x01, 0xAB, 0xFF}));
    EXPECT_EQ(type, ULONG(REG_BINARY));
    EXPECT_EQ(Raw(hw + u"\\Sub\\Deeper", u"Inner"), (std::vector<uint8_t>{7, 0, 0, 0}));
    EXPECT_TRUE(Exists(hw + u"\\KeyOnly"));
    // 0x00010003 is a DWORD with the no-clobber bit, so the second Kept line leaves 9 in place.
    EXPECT_EQ(Raw(hw, u"Kept"), (std::vector<uint8_t>{9, 0, 0, 0})) << "no-clobber keeps the first value";
    EXPECT_EQ(Raw(hw, u"Later"), (std::vector<uint8_t>{1, 0, 0, 0})) << "every AddReg section of the line";

    const std::u16string svc = base + u"Services\\KwTestFunc";
    EXPECT_EQ(Raw(svc, u"Type"), (std::vector<uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ(Raw(svc, u"Start"), (std::vector<uint8_t>{3, 0, 0, 0}));
    EXPECT_EQ(Raw(svc, u"ErrorControl"), (std::vector<uint8_t>{1, 0, 0, 0}));
    // %12% in ServiceBinary expands to the system drivers path, stored as REG_EXPAND_SZ.
    EXPECT_EQ(Text(svc, u"ImagePath"), u"\\SystemRoot\\System32\\drivers\\kwtestfunc.sys");
    Raw(svc, u"ImagePath", &type);
    EXPECT_EQ(type, ULONG(REG_EXPAND_SZ));
    EXPECT_EQ(Text(svc, u"Group"), u"Extended Base");
    EXPECT_EQ(Raw(svc + u"\\Parameters", u"Level"), (std::vector<uint8_t>{3, 0, 0, 0}));
    EXPECT_TRUE(Exists(base + u"Services\\KwTestFilter")) << "a service without the flag is installed too";
}

TEST_F(InfInstall, AFileThatCannotBeAppliedSaysWhy)
{
    struct Case {
        const char* change;  // replaces "AddReg = Hard, Hard2"
        const char* error;   // lines counted in the whole file
    } cases[] = {
        {"AddReg = Nowhere", "AddReg section [Nowhere] is missing"},
        {"AddReg = BadRoot", "[BadRoot] line 50: registry root 'HKCU' is not supported"},
        {"AddReg = BadNumber", "[BadNumber] line 52: 'ten' is not a number"},
    };
    for (const Case& c : cases) {
        std::string text = kDriver;
        text.replace(text.find("AddReg = Hard, Hard2"), strlen("AddReg = Hard, Hard2"), c.change);
        text += "[BadRoot]\nHKCU,,X,0x00010001,1\n[BadNumber]\nHKR,,X,0x00010001,ten\n";
        EXPECT_EQ(InstallDev1(text), c.error) << c.change;
    }
}

TEST_F(InfInstall, AFileWithoutAProperClassGuidInstallsNothing)
{
    const char* const guids[] = {
        nullptr,  // no ClassGuid line in [Version]
        "",
        "4D36E978-E325-11CE-BFC1-08002BE10318",      // without the braces
        "{4D36E978-E325-11CE-BFC1-08002BE1031}",     // a digit short
        "{4D36E978-E325-11CE-BFC1-08002BE1031G}",    // not hexadecimal
        "{4D36E978\\E325-11CE-BFC1-08002BE10318}",  // a backslash: a path, not a name
    };
    for (const char* guid : guids) {
        std::string text = kDriver;
        const std::string line = "ClassGuid = {4D36E978-E325-11CE-BFC1-08002BE10318}\n";
        // The replacement is quoted so that an empty GUID still parses as a field and reaches the
        // check.
        text.replace(text.find(line), line.size(), guid ? std::string("ClassGuid = \"") + guid + "\"\n" : "");
        // A value that is not a braced hexadecimal GUID stops installing before anything is
        // written: neither the instance key nor the service key may exist afterwards.
        EXPECT_EQ(InstallDev1(text), "[Version] ClassGUID '" + std::string(guid ? guid : "") + "' is not a GUID");
        EXPECT_FALSE(Exists(u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\BUS\\DEV_1\\5&1&0"))
            << (guid ? guid : "(none)");
        EXPECT_FALSE(Exists(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\KwTestFunc"));
    }
}

}  // namespace
}  // namespace kwsim::machine
