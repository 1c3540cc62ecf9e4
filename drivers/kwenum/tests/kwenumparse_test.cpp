// What the enumerator makes of the bytes a device sent: identification strings and mouse
// announcements, as tables of cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kwenumparse.h"
#include "simwire/serialdevice.h"

namespace {

// Splits a block of NUL-terminated strings into a vector. Each step moves past one string and its
// terminator, and the loop stops at the first empty string, so a list ended by a double NUL yields
// its entries and an empty block yields an empty vector.
std::vector<std::string> List(const char* multi)
{
    std::vector<std::string> out;
    for (const char* p = multi; *p; p += std::string(p).size() + 1) out.push_back(p);
    return out;
}

// Turns the simulated wire bytes into a std::string, so that cases can put noise or a mouse prefix
// in front of them and replace single characters.
std::string Bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

using kwsim::wire::PnpIdentification;

// One row of the table. Failing rows give only name, bytes and ok; the other fields are checked
// only when the parse succeeds.
struct PnpCase {
    const char* name;
    std::string bytes;
    bool ok;
    std::string deviceId;
    std::vector<std::string> hardwareIds, compatibleIds;
    std::string description, serial, revision;
    bool mouse;
};

TEST(KwEnumParse, IdentificationStrings)
{
    // The revision argument shows up as hundredths in pnpRevision: 100 gives "1.00", 101 gives
    // "1.01" and 0x48 (72) gives "0.72".
    const std::string modem = Bytes(PnpIdentification(100, "KWL", "4001", "0012AB34", "MODEM", "PNPC107", "Kwellin Test Modem"));
    std::string badChecksum = modem;
    // Changes the character before the last one between '0' and '1', so it always differs from the
    // valid identification's character at that place.
    badChecksum[badChecksum.size() - 2] = badChecksum[badChecksum.size() - 2] == '0' ? '1' : '0';
    // The 6-bit form: the begin and end characters and everything after the revision less 0x20.
    std::string sixBit = Bytes(PnpIdentification(0x48, "KWL", "0042"));
    // Indices 1 and 2 stay as they are, so only the begin character and the bytes from index 3 on
    // move into the 6-bit range; the begin character '(' becomes 0x08.
    for (size_t i = 0; i < sixBit.size(); i++)
        if (i == 0 || i >= 3) sixBit[i] = char(sixBit[i] - 0x20);
    // The success rows show the mapping. The hardware IDs are "SERENUM\\" plus the ID, then the
    // bare ID. Each compatible ID from the device gets a "*" in front, and the class follows them,
    // with MOUSE given as SERIAL_MOUSE. The limits are 16 bytes of noise before the begin, a
    // serial number of exactly 8 hex digits, a class of at most 32 characters and a description of
    // at most 40.
    const PnpCase cases[] = {
        {"a modem with every field", modem, true, "SERENUM\\KWL4001", {"SERENUM\\KWL4001", "KWL4001"},
         {"*PNPC107", "MODEM"}, "Kwellin Test Modem", "0012AB34", "1.00", false},
        {"no optional fields: the end 10 after the begin, no checksum", Bytes(PnpIdentification(101, "ABC", "0001")),
         true, "SERENUM\\ABC0001", {"SERENUM\\ABC0001", "ABC0001"}, {}, "", "", "1.01", false},
        {"the 6-bit form", sixBit, true, "SERENUM\\KWL0042", {"SERENUM\\KWL0042", "KWL0042"}, {}, "", "", "0.72", false},
        {"a wrong checksum is taken off, not checked", badChecksum, true, "SERENUM\\KWL4001",
         {"SERENUM\\KWL4001", "KWL4001"}, {"*PNPC107", "MODEM"}, "Kwellin Test Modem", "0012AB34", "1.00", false},
        {"class MOUSE is the serial mouse class", Bytes(PnpIdentification(100, "KWL", "0F0C", "", "MOUSE", "", "")), true,
         "SERENUM\\KWL0F0C", {"SERENUM\\KWL0F0C", "KWL0F0C"}, {"SERIAL_MOUSE"}, "", "", "1.00", false},
        {"two compatible IDs", Bytes(PnpIdentification(100, "KWL", "0001", "", "", "PNP0F0C,PNP0F0F", "")), true,
         "SERENUM\\KWL0001", {"SERENUM\\KWL0001", "KWL0001"}, {"*PNP0F0C", "*PNP0F0F"}, "", "", "1.00", false},
        {"a mouse that also speaks Plug and Play",
         "M3" + Bytes(PnpIdentification(100, "KWL", "0F08", "", "", "PNP0F08", "")), true, "SERENUM\\KWL0F08",
         {"SERENUM\\KWL0F08", "KWL0F08"}, {"*PNP0F08", "SERIAL_MOUSE"}, "", "", "1.00", true},
        {"16 bytes before the begin", std::string(16, 'x') + Bytes(PnpIdentification(100, "KWL", "0001")), true,
         "SERENUM\\KWL0001", {"SERENUM\\KWL0001", "KWL0001"}, {}, "", "", "1.00", false},
        {"17 bytes before the begin", std::string(17, 'x') + Bytes(PnpIdentification(100, "KWL", "0001")), false},
        {"a serial number of 7 digits", Bytes(PnpIdentification(100, "KWL", "0001", "0012AB3", "MODEM", "", "")), false},
        {"a serial number with a non-hex digit", Bytes(PnpIdentification(100, "KWL", "0001", "0012AB3G", "", "", "")),
         false},
        {"a class of 33 characters", Bytes(PnpIdentification(100, "KWL", "0001", "", std::string(33, 'C'), "", "")),
         false},
        {"a class of 32 characters", Bytes(PnpIdentification(100, "KWL", "0001", "", std::string(32, 'C'), "", "")),
         true, "SERENUM\\KWL0001", {"SERENUM\\KWL0001", "KWL0001"}, {std::string(32, 'C')}, "", "", "1.00", false},
        {"a description of 41 characters", Bytes(PnpIdentification(100, "KWL", "0001", "", "", "", std::string(41, 'd'))),
         false},
        {"no end character", "(\x01\x24KWL0001", false},
        {"a checksum that is not hexadecimal", "(\x01\x24KWL0001\\\\MODEM\\\\xyZZ)", false},
        {"a revision beyond 6 bits", "(\x41\x24KWL0001)", false},
        {"nothing but noise", "hello", false},
    };
    // SCOPED_TRACE adds the case name to every failure message inside this iteration.
    for (const PnpCase& c : cases) {
        SCOPED_TRACE(c.name);
        KwEnumIdentity id;
        bool ok = KwEnumParsePnpId(reinterpret_cast<const UCHAR*>(c.bytes.data()), ULONG(c.bytes.size()), &id);
        // ASSERT_EQ returns from the whole test body, so a wrong outcome stops the remaining rows
        // rather than only this one.
        ASSERT_EQ(ok, c.ok);
        if (!ok) continue;
        // Every identity the parser accepts must also pass the ID check that the last test makes
        // fail.
        EXPECT_TRUE(KwEnumIdsAreValid(&id));
        EXPECT_EQ(std::string(id.deviceId), c.deviceId);
        EXPECT_EQ(List(id.hardwareIds), c.hardwareIds);
        EXPECT_EQ(List(id.compatibleIds), c.compatibleIds);
        EXPECT_EQ(std::string(id.description), c.description);
        EXPECT_EQ(std::string(id.serialNumber), c.serial);
        EXPECT_EQ(std::string(id.pnpRevision), c.revision);
        EXPECT_EQ(id.mouse, c.mouse);
    }
}

TEST(KwEnumParse, LegacyMice)
{
    // A leading 'M' reads as a mouse: "M3" gives *PNP0F08, and any other follower, as in "MZ",
    // gives *PNP0F01. Bytes before it, such as 0x01 0x02, are passed over. A '(' or 0x08 in front,
    // the begin character of the two identification forms, stops the match.
    struct Case {
        std::string bytes;
        bool ok;
        std::string deviceId;
        std::vector<std::string> hardwareIds, compatibleIds;
    } cases[] = {
        {"M", true, "Serenum\\Mouse", {"*PNP0F01"}, {"SERIAL_MOUSE"}},
        {"M3", true, "Serenum\\Mouse", {"*PNP0F08"}, {"SERIAL_MOUSE"}},
        {"MZ", true, "Serenum\\Mouse", {"*PNP0F01"}, {"SERIAL_MOUSE"}},
        {"\x01\x02M3", true, "Serenum\\Mouse", {"*PNP0F08"}, {"SERIAL_MOUSE"}},
        {"B", true, "Serenum\\BallPoint", {"*PNP0F09"}, {"*PNP0F0F", "SERIAL_MOUSE"}},
        {"(M", false},
        {"\x08M", false},
        {"xyz", false},
        {"", false},
    };
    for (const Case& c : cases) {
        // The bytes are quoted so that the empty case still shows in the trace.
        SCOPED_TRACE("\"" + c.bytes + "\"");
        KwEnumIdentity id;
        bool ok = KwEnumParseMouse(reinterpret_cast<const UCHAR*>(c.bytes.data()), ULONG(c.bytes.size()), &id);
        ASSERT_EQ(ok, c.ok);
        if (!ok) continue;
        EXPECT_TRUE(id.mouse);
        EXPECT_EQ(std::string(id.deviceId), c.deviceId);
        EXPECT_EQ(List(id.hardwareIds), c.hardwareIds);
        EXPECT_EQ(List(id.compatibleIds), c.compatibleIds);
    }
}

TEST(KwEnumParse, IdsWithCommasOrControlCharactersNameNoDevice)
{
    KwEnumIdentity id;
    // A control character inside the manufacturer code still parses; the identity is then rejected
    // by KwEnumIdsAreValid instead of KwEnumParsePnpId.
    std::string bytes = Bytes(PnpIdentification(100, "K\x01L", "0001"));
    ASSERT_TRUE(KwEnumParsePnpId(reinterpret_cast<const UCHAR*>(bytes.data()), ULONG(bytes.size()), &id));
    EXPECT_FALSE(KwEnumIdsAreValid(&id));
}

}  // namespace
