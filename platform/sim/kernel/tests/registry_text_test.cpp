// The registry's text form: fixtures load, subtrees dump, and a dump loads back to the
// same tree.
#include <string>
#include <vector>

#include "simkernel/registry.h"
#include "simtest.h"

namespace kwsim::test {
namespace {

class RegistryTextTest : public SimTest {};

// Opens an absolute path from the root (no parent key). EXPECT rather than ASSERT means a failed
// open records a failure but still returns the default-constructed key, so the test goes on with
// it.
RegKey Key(const std::u16string& path)
{
    RegKey key;
    EXPECT_EQ(GetRegistry().Open(nullptr, path, &key), STATUS_SUCCESS);
    return key;
}

// Enumerates values by index from 0 until EnumValue stops succeeding, so the vector is in
// enumeration order. The tests index it by position, which for the fixture below is the order the
// values were loaded: 0 LogLevel, 1 PortName, 2 Data, 3 Multi, 4 @, 5 Raw, 6 Path, 7 Big, 8 None,
// 9 Empty, 10 Resources, 11 Größe.
std::vector<RegValue> Values(const RegKey& key)
{
    std::vector<RegValue> out;
    RegValue v;
    // The one RegValue is refilled on each call, and push_back stores a copy of it each time.
    for (ULONG i = 0; NT_SUCCESS(GetRegistry().EnumValue(key, i, &v)); i++) out.push_back(v);
    return out;
}

// The two sections in the fixture spell this path in different cases, and both reach the same key.
const char16_t kService[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\KwUSer36";

TEST_F(RegistryTextTest, LoadThenDumpGivesTheSameTreeBack)
{
    std::string error;
    // The fixture exercises the loose input forms: a ';' comment line, spaces around '@ =' and
    // '=', a lower-case section path that lands in the same key, and a section two levels down
    // whose missing parent Parameters is created on the way.
    ASSERT_TRUE(LoadRegistryText(R"(; a fixture
[\Registry\Machine\System\CurrentControlSet\Services\KwUSer36]
"LogLevel"=dword:00000001
"PortName"="COM5"
"Data"=hex:01,02,03
"Multi"=multi:"a","b"
  @ = "default"
"Raw" = unterminated:"C\"5\\"
"Path"=expand:"%SystemRoot%\\inf"
"Big"=qword:ffeeddccbbaa9988
"None"=hex(0):
"Empty"=multi:
"Resources"=hex(8):00,01
"Größe"="Zoll"

[\registry\machine\system\currentcontrolset\services\KwUSer36\Parameters\Deep]
"Zero"=dword:0
)",
                                 &error))
        << error;
    RegKey key = Key(kService);
    // Odd data no readable form can hold comes out as hex with its type.
    const UCHAR three[] = {1, 2, 3};
    // The array keeps its terminating null: 4 UTF-16 units, 8 bytes. That gives
    // 61,00,00,00,62,00,00,00 in the dump.
    const char16_t embedded[] = u"a\0b";
    const char16_t noEnd[] = u"ab";
    // A DWORD must be 4 bytes, so 3 bytes cannot be written as dword: and dump as hex(4).
    ASSERT_EQ(GetRegistry().SetValue(key, u"Short", REG_DWORD, three, 3), STATUS_SUCCESS);
    ASSERT_EQ(GetRegistry().SetValue(key, u"Embedded", REG_SZ, embedded, sizeof embedded), STATUS_SUCCESS);
    // Four bytes of "ab" with no terminating empty string cannot be written as multi:, so this
    // dumps as hex(7):61,00,62,00.
    ASSERT_EQ(GetRegistry().SetValue(key, u"BadMulti", REG_MULTI_SZ, noEnd, 4), STATUS_SUCCESS);
    // The readable string forms put a terminator into the bytes, as the checks below show. Zero
    // bytes therefore need the hex(1): form.
    ASSERT_EQ(GetRegistry().SetValue(key, u"NoBytes", REG_SZ, nullptr, 0), STATUS_SUCCESS);

    // The dump is normalised. Path case comes from the first section, spaces are dropped and dword
    // gets 8 digits. Values follow in set order, each subkey follows its parent after a blank
    // line, and the implicitly created Parameters appears as an empty section.
    const std::string expected = R"([\Registry\Machine\System\CurrentControlSet\Services\KwUSer36]
"LogLevel"=dword:00000001
"PortName"="COM5"
"Data"=hex:01,02,03
"Multi"=multi:"a","b"
@="default"
"Raw"=unterminated:"C\"5\\"
"Path"=expand:"%SystemRoot%\\inf"
"Big"=qword:ffeeddccbbaa9988
"None"=hex(0):
"Empty"=multi:
"Resources"=hex(8):00,01
"Größe"="Zoll"
"Short"=hex(4):01,02,03
"Embedded"=hex(1):61,00,00,00,62,00,00,00
"BadMulti"=hex(7):61,00,62,00
"NoBytes"=hex(1):

[\Registry\Machine\System\CurrentControlSet\Services\KwUSer36\Parameters]

[\Registry\Machine\System\CurrentControlSet\Services\KwUSer36\Parameters\Deep]
"Zero"=dword:00000000
)";
    const std::string dump = DumpRegistry("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\KwUSer36");
    EXPECT_EQ(dump, expected);

    // The values hold exactly the bytes the forms describe.
    std::vector<RegValue> before = Values(key);
    ASSERT_GE(before.size(), 8u);
    // Each string is stored as UTF-16 with its null, plus the empty string that ends the list: 2+2
    // + 2+2 + 2 = 10 bytes.
    EXPECT_EQ(before[3].data, (std::vector<uint8_t>{'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}));
    // The default value '@' is stored under an empty name.
    EXPECT_EQ(before[4].name, u"");
    EXPECT_EQ(before[5].data, (std::vector<uint8_t>{'C', 0, '"', 0, '5', 0, '\\', 0}));
    // A qword is stored little-endian, so ffeeddccbbaa9988 begins with 0x88.
    EXPECT_EQ(before[7].data, (std::vector<uint8_t>{0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}));
    // An empty multi: list is a single UTF-16 null, 2 bytes.
    EXPECT_EQ(before[9].data, (std::vector<uint8_t>{0, 0}));
    // The UTF-8 name in the text becomes the UTF-16 name with ö and ß.
    EXPECT_EQ(before[11].name, u"Gr\u00f6\u00dfe");

    // Loading the dump into an empty place rebuilds the same tree, bytes and all.
    ASSERT_EQ(GetRegistry().DeleteTree(key), STATUS_SUCCESS);
    // A missing key dumps as a ';' comment line, which the loader skips.
    EXPECT_EQ(DumpRegistry("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\KwUSer36"),
              "; no key \\Registry\\Machine\\System\\CurrentControlSet\\Services\\KwUSer36\n");
    // The earlier dump is loaded back into the place DeleteTree left empty.
    ASSERT_TRUE(LoadRegistryText(dump, &error)) << error;
    EXPECT_EQ(DumpRegistry("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\KwUSer36"), expected);
    // The key is opened anew, since the handle from before points at the deleted tree.
    std::vector<RegValue> after = Values(Key(kService));
    // Name, type and bytes are compared value by value, so any form that dumps but reloads to
    // different bytes fails here.
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < before.size(); i++) {
        EXPECT_EQ(after[i].name, before[i].name) << i;
        EXPECT_EQ(after[i].type, before[i].type) << i;
        EXPECT_EQ(after[i].data, before[i].data) << i;
    }
}

// '[-path]' removes a key with all its subkeys, and '"name"=-' removes a value. Removing a key or
// a value that does not exist still lets the load succeed.
TEST_F(RegistryTextTest, DeletionLines)
{
    std::string error;
    // A section line with no values, directly followed by another section, still creates the key,
    // and with it KwGone and Sub on the way.
    ASSERT_TRUE(LoadRegistryText(R"(
[\Registry\Machine\Software\KwGone\Sub\Deeper]
[\Registry\Machine\Software\KwKept]
"Stays"=dword:1
"Goes"=dword:2
)",
                                 &error))
        << error;
    ASSERT_TRUE(LoadRegistryText(R"(
[-\Registry\Machine\Software\KwGone]
[-\Registry\Machine\Software\KwNeverThere]
[\Registry\Machine\Software\KwKept]
"Goes"=-
"NeverThere"=-
)",
                                 &error))
        << error;
    EXPECT_EQ(DumpRegistry("\\Registry\\Machine\\Software\\KwGone"), "; no key \\Registry\\Machine\\Software\\KwGone\n");
    // A key with no subkeys dumps with no blank line after its last value.
    EXPECT_EQ(DumpRegistry("\\Registry\\Machine\\Software\\KwKept"),
              "[\\Registry\\Machine\\Software\\KwKept]\n\"Stays\"=dword:00000001\n");
}

// Errors begin with 'line N: ', counting from 1 and including comment and blank lines. Loading
// stops at the first bad line.
TEST_F(RegistryTextTest, SyntaxErrorsNameTheLineAndStopThere)
{
    const std::string section = "[\\Registry\\Machine\\Software\\KwBad]\n";
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"\"v\"=dword:1\n", "line 1: a value outside a key section"},
        {section + "\"v\"=dword:123456789\n", "line 2: 1 to 8 hex digits expected"},
        {section + "\"v\"=qword:\n", "line 2: 1 to 16 hex digits expected"},
        {section + "\"v\"=\"abc\n", "line 2: unterminated quoted string"},
        {section + "\"v\"=\"a\\n\"\n", "line 2: only \\\\ and \\\" are escapes"},
        {section + "\"v\"=hex:01,zz\n", "line 2: 1 to 2 hex digits expected"},
        {section + "\"v\"=hex(7:00\n", "line 2: hex(type): expected"},
        {section + "\"v\"=word:1\n", "line 2: unknown value form"},
        {section + "\"v\"=dword:1 extra\n", "line 2: unexpected text after the value"},
        {section + "\"v\" dword:1\n", "line 2: = expected after the value name"},
        {section + "\"v\"=multi:\"a\",\n", "line 2: a quoted string expected"},
        {"; comment\n[\\Registry\\Machine\\Software\\KwBad\n", "line 2: a section is [path]"},
        {"[\\Elsewhere\\KwBad]\n", "line 1: key creation failed with 0xC0000034"},
        {"[\\Registry\\Machine\\\\KwBad]\n", "line 1: key creation failed with 0xC0000033"},
        {section + "\"ok\"=dword:1\n\"bad\"=dword:\n\"late\"=dword:2\n", "line 3:"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(LoadRegistryText(c.text, &error)) << c.text;
        // rfind(x, 0) == 0 means the message starts with the expected text.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << "got: " << error;
    }
    // What came before the bad line is in, nothing after it.
    EXPECT_EQ(DumpRegistry("\\Registry\\Machine\\Software\\KwBad"),
              "[\\Registry\\Machine\\Software\\KwBad]\n\"ok\"=dword:00000001\n");
}

// SaveRegistryHives writes only what the disk keeps: it leaves out volatile keys and the Hardware
// subtree. After a reboot the registry is the boot's skeleton plus exactly that text.
TEST_F(RegistryTextTest, TheHivesSurviveARebootAsTheDiskKeepsThem)
{
    // The same Registry reference is used after Reboot below.
    Registry& reg = GetRegistry();
    std::string error;
    ASSERT_TRUE(LoadRegistryText(R"(
[\Registry\Machine\System\CurrentControlSet\Control\COM Name Arbiter]
"ComDB"=hex:0f,00,80
[\Registry\Machine\System\CurrentControlSet\Enum\KwUBus\KwPort\0000\Device Parameters]
"PortName"="COM3"
[\Registry\Machine\Software\Kwellin]
"Version"=dword:00000306
[\Registry\User\.Default\Software\Kwellin]
"Seen"="yes"
[\Registry\Machine\Hardware\DeviceMap\SERIALCOMM]
"\\Device\\KwUSer"="COM3"
)",
                                 &error))
        << error;
    // Volatile keys (a device's volatile Control key, say) live only until the PC goes down.
    RegKey persistent = Key(u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\KwUBus\\KwPort\\0000");
    RegKey vol, below;
    // Control is volatile under a persistent key, and Below is volatile under a volatile one.
    // Neither, nor the value ActiveService, may reach the saved hives.
    ASSERT_EQ(reg.Create(persistent, u"Control", REG_OPTION_VOLATILE, &vol), STATUS_SUCCESS);
    ASSERT_EQ(reg.Create(vol, u"Below", REG_OPTION_VOLATILE, &below), STATUS_SUCCESS);
    const ULONG one = 1;
    ASSERT_EQ(reg.SetValue(vol, u"ActiveService", REG_DWORD, &one, 4), STATUS_SUCCESS);

    const std::string hives = SaveRegistryHives();
    for (const char* kept : {"\"ComDB\"=hex:0f,00,80", "\"PortName\"=\"COM3\"", "\"Version\"=dword:00000306",
                             "[\\Registry\\User\\.Default\\Software\\Kwellin]\n\"Seen\"=\"yes\""})
        EXPECT_NE(hives.find(kept), std::string::npos) << kept << " in\n" << hives;
    for (const char* gone : {"ActiveService", "Below", "SERIALCOMM", "\\Hardware"})
        EXPECT_EQ(hives.find(gone), std::string::npos) << gone << " in\n" << hives;

    // A handle left open is the first boot's leak, told as the PC goes down.
    HANDLE open;
    ASSERT_EQ(OpenKeyHandle(u"\\Registry\\Machine\\Software\\Kwellin", KEY_READ, false, &open), STATUS_SUCCESS);
    // Announcing the leak makes it an expected report, so the open handle does not fail the test
    // at the reboot.
    ExpectReport(ReportKind::Leak, "to Key '\\Registry\\Machine\\Software\\Kwellin' object is still open");
    const uint64_t seed = Seed();
    // Reboot returns the reports made as the first boot goes down; the only one is the handle
    // leak.
    std::vector<Report> leaks = Reboot();
    ASSERT_EQ(leaks.size(), 1u);
    EXPECT_NE(leaks[0].text.find("Kwellin"), std::string::npos) << leaks[0].text;
    EXPECT_TRUE(IsBooted());
    EXPECT_EQ(Seed(), seed) << "the same options";
    EXPECT_EQ(Now(), 0) << "a new boot";

    // The new boot's tree: the skeleton and what the disk kept, byte for byte.
    EXPECT_TRUE(reg.IsDeleted(persistent)) << "references from before see deleted keys";
    EXPECT_EQ(SaveRegistryHives(), hives);
    // Volatile Control is gone. 0000 has no values, so its section is followed directly by the
    // blank line and its kept subkey.
    EXPECT_EQ(DumpRegistry("\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\KwUBus\\KwPort\\0000"),
              "[\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\KwUBus\\KwPort\\0000]\n\n"
              "[\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\KwUBus\\KwPort\\0000\\Device Parameters]\n"
              "\"PortName\"=\"COM3\"\n");
    // Hardware and DeviceMap exist again, but SERIALCOMM, which was only in the first boot's
    // Hardware, does not.
    EXPECT_EQ(DumpRegistry("\\Registry\\Machine\\Hardware"),
              "[\\Registry\\Machine\\Hardware]\n\n[\\Registry\\Machine\\Hardware\\DeviceMap]\n")
        << "built anew";
    RegKey key;
    // The test never loaded EventLog\System, so it comes from the skeleton the new boot builds.
    EXPECT_EQ(reg.Open(nullptr, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\EventLog\\System", &key),
              STATUS_SUCCESS);
}

}  // namespace
}  // namespace kwsim::test

