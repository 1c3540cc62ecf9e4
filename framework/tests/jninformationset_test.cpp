// Information sets: declared once, loaded from and saved to the registry with their
// defaults and rules, and moved as the positional binary block in both directions. A
// load or a block that fails changes nothing; so does every allocation that fails.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "jndeviceregistrysets.h"
#include "jninformationset.h"
#include "jnpooledtest.h"
#include "simkernel/registry.h"

namespace kwsim::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Converts through m_Ansi so the tests can compare against plain narrow literals; Wide below is
// used where the 16-bit units themselves must be checked.
std::string Text(const CJnString& s) { return s.m_Ansi(); }

// Takes exactly m_Characters units rather than stopping at a zero, so embedded zeros survive the
// comparison. A null buffer is replaced by an empty wide literal, so the std::u16string
// constructor is never given a null pointer.
std::u16string Wide(const CJnString& s)
{
    return std::u16string(reinterpret_cast<const char16_t*>(s.m_Buffer() ? s.m_Buffer() : KW_W("")), s.m_Characters());
}

// The set of the block example: a value, a string, a value.
struct Sample {
    // The order of these m_Add calls is the order of the fields in the block. First, Port and
    // Second must stay in this sequence for the serialised bytes to equal kExample. The options
    // and identifier go straight to the set.
    explicit Sample(ULONG options = kJnSerialiseStandard, ULONG identifier = 0) : set(options, identifier)
    {
        EXPECT_TRUE(set.m_AddValue(KW_W("First"), &first, 0));
        EXPECT_TRUE(set.m_AddString(KW_W("Port"), &port, ""));
        EXPECT_TRUE(set.m_AddValue(KW_W("Second"), &second, 0));
    }
    void Fill(ULONG a, const char* text, ULONG b)
    {
        first = a;
        // m_Copy returns a status and can fail on allocation, so the copy is asserted instead of
        // assumed.
        ASSERT_EQ(port.m_Copy(text), STATUS_SUCCESS);
        second = b;
    }
    void Expect(ULONG a, const char* text, ULONG b) const
    {
        EXPECT_EQ(first, a);
        EXPECT_EQ(Text(port), text);
        EXPECT_EQ(second, b);
    }
    ULONG first = 0;
    CJnString port;
    ULONG second = 0;
    // Declared after the storage it points into, so it is destroyed before first, port and second
    // and never outlives them.
    CJnInformationSet set;
};

// Sizes the buffer from m_SerialisedSize, then requires m_Serialise to count remaining down to
// exactly zero. Any test using this helper therefore also fails when the announced size disagrees
// with the bytes written.
Bytes Serialise(const CJnInformationSet& set)
{
    Bytes out(set.m_SerialisedSize());
    ULONG remaining = static_cast<ULONG>(out.size());
    EXPECT_TRUE(set.m_Serialise(out.data(), &remaining));
    EXPECT_EQ(remaining, 0u) << "the size announced is the size written";
    return out;
}

// This is the block that a default Sample filled with 5, "COM3" and 7 serialises to, as the first
// test asserts. The later tests edit it by offset: the text length sits at offset 4, its
// terminator at offset 12, and Second starts at offset 13.
const Bytes kExample = {0x05, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x43, 0x4F, 0x4D,
                        0x33, 0x00, 0x07, 0x00, 0x00, 0x00};

class InformationSetTest : public PooledTest {
protected:
    // The one key every registry test works under. Key, Value and OpenTestKey all resolve to this
    // same path.
    static constexpr const char16_t* kKey =
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\Root\\JNTEST\\0000\\Device Parameters";

    // The key holds exactly `values` (lines of the registry text form); a handle to it.
    HANDLE Key(const std::string& values, ACCESS_MASK access = KEY_ALL_ACCESS)
    {
        // Any earlier tree at kKey is deleted first, so no value from a previous case or test
        // leaks in. LoadRegistryText then recreates the key holding only the given lines under its
        // bracketed header. The handle gets the requested access, so tests can pass KEY_READ to
        // show that a load never needs to write.
        RegKey old;
        if (NT_SUCCESS(GetRegistry().Open(nullptr, kKey, &old))) GetRegistry().DeleteTree(old);
        std::string error;
        EXPECT_TRUE(LoadRegistryText("[\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\Root\\JNTEST\\0000\\Device "
                                     "Parameters]\n" + values, &error)) << error;
        HANDLE key = nullptr;
        EXPECT_EQ(OpenKeyHandle(kKey, access, false, &key), STATUS_SUCCESS);
        return key;
    }
    // Reads a value straight from the registry, bypassing the set, either from kKey or from one of
    // its subkeys; an empty subkey means kKey itself. The failure message narrows the name one
    // unit at a time, which is enough for the ASCII names used here.
    RegValue Value(const std::u16string& subkey, const std::u16string& name)
    {
        RegKey key;
        RegValue value;
        std::u16string path = kKey;
        if (!subkey.empty()) path += u"\\" + subkey;
        EXPECT_EQ(GetRegistry().Open(nullptr, path, &key), STATUS_SUCCESS);
        EXPECT_EQ(GetRegistry().QueryValue(key, name, &value), STATUS_SUCCESS) << std::string(name.begin(), name.end());
        return value;
    }
};

// ---- the binary block ----

TEST_F(InformationSetTest, TheExampleIsSeventeenBytesAndReadsBack)
{
    Sample out;
    out.Fill(5, "COM3", 7);
    // 17 = 4 for First + 4 for the length + 4 for "COM3" + 1 for the terminator + 4 for Second.
    EXPECT_EQ(out.set.m_SerialisedSize(), 17u);
    EXPECT_EQ(Serialise(out.set), kExample);

    Sample in;
    // The stream form starts from the bytes available and subtracts what it consumes, so reaching
    // zero means it took the whole block.
    ULONG remaining = 17;
    EXPECT_TRUE(in.set.m_Deserialise(kExample.data(), &remaining));
    EXPECT_EQ(remaining, 0u);
    in.Expect(5, "COM3", 7);

    // An empty string is a zero length and a single zero byte.
    out.Fill(5, "", 7);
    // 13 = 4 + 4 + 0 + 1 + 4: only the text shrinks, down to its terminator.
    EXPECT_EQ(Serialise(out.set), (Bytes{5, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0}));
    Bytes empty = Serialise(out.set);
    // The exact form takes a plain size instead of a counter. It reuses the set that already read
    // "COM3", so the empty text must overwrite a non-empty one.
    EXPECT_TRUE(in.set.m_DeserialiseExactly(empty.data(), static_cast<ULONG>(empty.size())));
    in.Expect(5, "", 7);
}

TEST_F(InformationSetTest, EveryOptionWordRoundTrips)
{
    // Covers all 32 combinations of the five option bits, 0 through 0x1F, on a set with two values
    // and two strings, one of them left empty.
    for (ULONG options = 0; options < 0x20; options++) {
        SCOPED_TRACE("options " + std::to_string(options));
        // A string can only be read back if it carries a length, a terminator, or both; every
        // other option word is expected to be refused in both directions.
        bool strings = options & (kJnSerialiseTerminated | kJnSerialiseLengthPrefix);
        struct Set {
            // Both sides share the identifier 0x1234ABCD, so option words that include the header
            // are not refused as the header of another set.
            explicit Set(ULONG options) : set(options, 0x1234ABCD)
            {
                EXPECT_TRUE(set.m_AddValue(KW_W("A"), &a, 0));
                EXPECT_TRUE(set.m_AddString(KW_W("Text"), &text, ""));
                EXPECT_TRUE(set.m_AddString(KW_W("Empty"), &empty, ""));
                EXPECT_TRUE(set.m_AddValue(KW_W("B"), &b, 0));
            }
            ULONG a = 0;
            CJnString text, empty;
            ULONG b = 0;
            CJnInformationSet set;
        } out(options), in(options);
        out.a = 0x01020304;
        ASSERT_EQ(out.text.m_Copy("p\xe4rt"), STATUS_SUCCESS);  // a 1252 character too
        out.b = 0xFFFFFFFF;
        ULONG size = out.set.m_SerialisedSize();
        // The three spare bytes are filled with 0xEE so that any write past the announced size
        // shows up; remaining must stop at exactly 3.
        Bytes block(size + 3, 0xEE);
        ULONG remaining = static_cast<ULONG>(block.size());
        if (!strings) {
            // Without length or terminator a string has no end: such a block is not written.
            EXPECT_FALSE(out.set.m_Serialise(block.data(), &remaining));
            // A refused write leaves the counter as it was, not partly decremented.
            EXPECT_EQ(remaining, block.size());
            EXPECT_FALSE(in.set.m_Deserialise(block.data(), &remaining));
            continue;
        }
        ASSERT_TRUE(out.set.m_Serialise(block.data(), &remaining));
        EXPECT_EQ(remaining, 3u);
        EXPECT_EQ(block[size], 0xEE) << "nothing written past the size";
        // tag is the one byte added per field when tagging is on; unit is the bytes per character
        // of the text.
        ULONG tag = (options & kJnSerialiseTags) ? 1 : 0, unit = (options & kJnSerialiseWide) ? 2 : 1;
        // Per string: its tag, an optional 4-byte count and an optional terminator of one unit.
        // The empty string adds nothing beyond this.
        ULONG stringBytes = tag + ((options & kJnSerialiseLengthPrefix) ? 4 : 0) +
                            ((options & kJnSerialiseTerminated) ? unit : 0);
        // Worked example: with only the length prefix and the terminator, tag is 0, unit is 1 and
        // stringBytes is 5. Size is then 0 + 2*4 + 2*5 + 4*1 = 22, where 4*unit is the four
        // characters of the text.
        EXPECT_EQ(size, ((options & kJnSerialiseHeader) ? 4 + tag : 0) + 2 * (4 + tag) + 2 * stringBytes + 4 * unit);
        // The reader is given exactly size bytes, without the spare ones, so remaining must reach
        // zero.
        remaining = size;
        ASSERT_TRUE(in.set.m_Deserialise(block.data(), &remaining));
        EXPECT_EQ(remaining, 0u);
        EXPECT_EQ(in.a, 0x01020304u);
        // Compared as 16-bit units, so the 1252 character is checked after it has been converted
        // both ways.
        EXPECT_EQ(Wide(in.text), u"p\u00e4rt");
        EXPECT_TRUE(in.empty.m_IsEmpty());
        EXPECT_EQ(in.b, 0xFFFFFFFFu);
    }

    // Every field tagged, a header, wide text: the layout byte by byte.
    Sample wide(0x1F, 0xA1B2C3D4);
    wide.Fill(5, "C3", 7);
    EXPECT_EQ(Serialise(wide.set), (Bytes{0x00, 0xD4, 0xC3, 0xB2, 0xA1, 0x02, 5, 0, 0, 0, 0x04, 4, 0, 0, 0, 'C', 0, '3',
                                          0, 0, 0, 0x02, 7, 0, 0, 0}));
    // 8-bit text is tagged 3.
    Sample narrow(kJnSerialiseStandard | kJnSerialiseTags);
    narrow.Fill(5, "C3", 7);
    EXPECT_EQ(Serialise(narrow.set), (Bytes{0x02, 5, 0, 0, 0, 0x03, 2, 0, 0, 0, 'C', '3', 0, 0x02, 7, 0, 0, 0}));
}

TEST_F(InformationSetTest, AMalformedBlockIsRefusedWholeAndChangesNothing)
{
    // Returns a copy of kExample with one edit applied, so each case differs from a good block in
    // a single place.
    auto with = [](std::function<void(Bytes&)> change) {
        Bytes b = kExample;
        change(b);
        return b;
    };
    struct Case {
        std::string what;
        ULONG options;
        Bytes block;
    };
    std::vector<Case> cases;
    // Every proper prefix, from empty to 16 bytes, must be refused.
    for (size_t n = 0; n < kExample.size(); n++)
        cases.push_back({"cut to " + std::to_string(n) + " bytes", kJnSerialiseStandard, Bytes(kExample.begin(), kExample.begin() + n)});
    // A length of 3 or 5 makes the reader look for the terminator on a non-zero byte ('3' or the
    // first byte of Second).
    cases.push_back({"length below the terminator", kJnSerialiseStandard, with([](Bytes& b) { b[4] = 3; })});
    cases.push_back({"length past the terminator", kJnSerialiseStandard, with([](Bytes& b) { b[4] = 5; })});
    // 17 - 8 = 9 bytes follow the count. A length of 9 leaves no room for the terminator or
    // Second, and 10 runs past the end.
    cases.push_back({"length of everything left", kJnSerialiseStandard, with([](Bytes& b) { b[4] = 9; })});
    cases.push_back({"length past the end", kJnSerialiseStandard, with([](Bytes& b) { b[4] = 10; })});
    // These lengths overflow 32 bits when added to an offset; 0xFFFFFFFC + 4 wraps to exactly 0.
    cases.push_back({"length wrapping", kJnSerialiseStandard, with([](Bytes& b) { b[4] = b[5] = b[6] = b[7] = 0xFF; })});
    cases.push_back({"length wrapping past the prefix", kJnSerialiseStandard,
                     with([](Bytes& b) { b[4] = 0xFC; b[5] = b[6] = b[7] = 0xFF; })});
    // Offset 12 is where the terminator of a four-character text must be.
    cases.push_back({"no terminator at the length", kJnSerialiseStandard, with([](Bytes& b) { b[12] = 'x'; })});
    cases.push_back({"no terminator at all", kJnSerialiseTerminated, Bytes{5, 0, 0, 0, 'C', 'O', 'M'}});
    // Three bytes cannot hold whole 16-bit characters.
    cases.push_back({"wide text of an odd length", kJnSerialiseLengthPrefix | kJnSerialiseWide,
                     Bytes{5, 0, 0, 0, 3, 0, 0, 0, 'C', 0, 'O', 7, 0, 0, 0}});
    // The count claims 9 bytes, but only 8 follow it.
    cases.push_back({"counted text past the end", kJnSerialiseLengthPrefix,
                     Bytes{5, 0, 0, 0, 9, 0, 0, 0, 'C', 'O', 'M', '3', 7, 0, 0, 0}});
    cases.push_back({"counted text wrapping", kJnSerialiseLengthPrefix,
                     Bytes{5, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 'C', 'O', 'M', '3', 7, 0, 0, 0}});
    // Wide alone sets neither a length nor a terminator, so even plausible bytes are refused.
    cases.push_back({"neither length nor terminator", kJnSerialiseWide, Bytes{5, 0, 0, 0, 'C', 0, 0, 0, 7, 0, 0, 0}});
    // The same narrow tagged block that the previous test expects from serialising.
    Bytes tagged = {0x02, 5, 0, 0, 0, 0x03, 2, 0, 0, 0, 'C', '3', 0, 0x02, 7, 0, 0, 0};
    ULONG tags = kJnSerialiseStandard | kJnSerialiseTags;
    // 0x03 is the tag of 8-bit text, placed where a value belongs; the next case puts 0x04, the
    // wide-text tag, on 8-bit text.
    cases.push_back({"a value's tag", tags, [&] { Bytes b = tagged; b[0] = 0x03; return b; }()});
    cases.push_back({"wide tag on 8-bit text", tags, [&] { Bytes b = tagged; b[5] = 0x04; return b; }()});
    // The header carries identifier 1, while Sample builds its set with identifier 0.
    cases.push_back({"the header of another set", kJnSerialiseStandard | kJnSerialiseHeader,
                     Bytes{1, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0}});
    // 0x02 is a value's tag; the header expects 0x00, as in the wide layout.
    cases.push_back({"a header's tag", kJnSerialiseStandard | kJnSerialiseHeader | kJnSerialiseTags,
                     Bytes{0x02, 0, 0, 0, 0}});
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sample in(c.options);
        // Values unlike anything in the blocks make any partial write visible after the refusal.
        in.Fill(1, "keep", 2);
        // An unchanged recorded count in the pool afterwards shows that nothing allocated during
        // the failed read is kept.
        ULONG before = pool->m_RecordedCount();
        ULONG remaining = static_cast<ULONG>(c.block.size());
        // Cleared for each case, so the search below only sees the diagnostic of this case.
        ClearDebugOutput();
        EXPECT_FALSE(in.set.m_Deserialise(c.block.data(), &remaining));
        // A refused block leaves the counter untouched, not advanced by the bytes read before the
        // fault.
        EXPECT_EQ(remaining, c.block.size());
        EXPECT_FALSE(in.set.m_DeserialiseExactly(c.block.data(), static_cast<ULONG>(c.block.size())));
        in.Expect(1, "keep", 2);
        EXPECT_EQ(pool->m_RecordedCount(), before);
        EXPECT_NE(DebugOutput().find("ASSERT at - framework\\src\\jnserialisation "), std::string::npos) << DebugOutput();
    }

    // A block with bytes to spare: the stream form takes its block and leaves the rest;
    // a buffer that must be one block is refused.
    Sample in;
    in.Fill(1, "keep", 2);
    // One byte more than a block: the exact form must refuse it, while the stream form reads 17
    // and reports 1 left.
    Bytes longer = kExample;
    longer.push_back(0);
    EXPECT_FALSE(in.set.m_DeserialiseExactly(longer.data(), static_cast<ULONG>(longer.size())));
    in.Expect(1, "keep", 2);
    ULONG remaining = static_cast<ULONG>(longer.size());
    EXPECT_TRUE(in.set.m_Deserialise(longer.data(), &remaining));
    EXPECT_EQ(remaining, 1u);
    in.Expect(5, "COM3", 7);
}

TEST_F(InformationSetTest, ABlockCarryingAValueTheRulesRefuseChangesNothing)
{
    ULONG first = 1, second = 2;
    CJnString port;
    CJnInformationSet set;
    ASSERT_TRUE(set.m_AddValue(KW_W("First"), &first, 0));
    // MaximumLength(4) still admits "COM3"; the range rule on Second is the one kExample breaks,
    // with 7 against Range(0, 6).
    ASSERT_TRUE(set.m_AddString(KW_W("Port"), &port, "", JnRule::MaximumLength(4)));
    ASSERT_TRUE(set.m_AddValue(KW_W("Second"), &second, 0, JnRule::Range(0, 6)));
    // Second is the last field in the block, so First and Port had already been read when 7 is
    // refused. Both stay as they were, which shows that values are only stored once every field
    // has passed.
    ASSERT_TRUE(set.m_DeserialiseExactly(kExample.data(), 17) == false) << "7 is out of range";
    EXPECT_EQ(first, 1u);
    EXPECT_TRUE(port.m_IsEmpty());
    Bytes ok = kExample;
    // Offset 13 is the low byte of Second; 6 is the top of its range.
    ok[13] = 6;
    EXPECT_TRUE(set.m_DeserialiseExactly(ok.data(), 17));
    EXPECT_EQ(second, 6u);
    EXPECT_EQ(Text(port), "COM3");
}

TEST_F(InformationSetTest, SerialisingNeedsRoomForTheWholeBlockAndAReadableText)
{
    Sample out;
    out.Fill(5, "COM3", 7);
    // 16 bytes is one short of the 17 the block needs.
    Bytes buffer(16, 0xEE);
    ULONG remaining = 16;
    EXPECT_FALSE(out.set.m_Serialise(buffer.data(), &remaining));
    EXPECT_EQ(remaining, 16u);
    EXPECT_EQ(buffer, Bytes(16, 0xEE)) << "nothing written";

    // A zero inside the text would end it early on the other side.
    ASSERT_EQ(out.port.m_CopyWide("C\0\0\0M\0", 6), STATUS_SUCCESS);
    EXPECT_EQ(out.set.m_SerialisedSize(), 16u);
    buffer.assign(16, 0);
    remaining = 16;
    // The terminated form refuses to write it, because the zero would end the text early on the
    // other side.
    EXPECT_FALSE(out.set.m_Serialise(buffer.data(), &remaining));
    // Counted and unterminated, the same text travels and comes back.
    Sample counted(kJnSerialiseLengthPrefix), back(kJnSerialiseLengthPrefix);
    ASSERT_EQ(counted.port.m_CopyWide("C\0\0\0M\0", 6), STATUS_SUCCESS);
    Bytes block = Serialise(counted.set);
    EXPECT_TRUE(back.set.m_DeserialiseExactly(block.data(), static_cast<ULONG>(block.size())));
    EXPECT_EQ(Wide(back.port), std::u16string(u"C\0M", 3));
}

TEST_F(InformationSetTest, EveryAllocationOfReadingABlockFailingChangesNothing)
{
    Sample out;
    CJnString label;
    // This string has a nullptr default, unlike the three strings Sample declares.
    ASSERT_TRUE(out.set.m_AddString(KW_W("Label"), &label, nullptr));
    out.Fill(5, "COM3", 7);
    ASSERT_EQ(label.m_Copy("a label"), STATUS_SUCCESS);
    Bytes block = Serialise(out.set);

    Sample in;
    CJnString inLabel;
    ASSERT_TRUE(in.set.m_AddString(KW_W("Label"), &inLabel, nullptr));
    in.Fill(1, "keep", 2);
    ULONG before = pool->m_RecordedCount();
    uint64_t start = PoolAllocationCount();
    {
        // A throwaway set counts how many allocations one successful read makes, so the loop below
        // can fail each of them in turn.
        Sample probe;
        CJnString probeLabel;
        ASSERT_TRUE(probe.set.m_AddString(KW_W("Label"), &probeLabel, nullptr));
        start = PoolAllocationCount();
        ASSERT_TRUE(probe.set.m_DeserialiseExactly(block.data(), static_cast<ULONG>(block.size())));
    }
    uint64_t attempts = PoolAllocationCount() - start;
    ASSERT_EQ(attempts, 4u) << "two buffers for each of the two strings";
    // Each round makes the n-th allocation fail, then clears the fault before checking, so the
    // checks and the next round allocate normally.
    for (uint64_t n = 1; n <= attempts; n++) {
        PoolFailNth(n);
        EXPECT_FALSE(in.set.m_DeserialiseExactly(block.data(), static_cast<ULONG>(block.size()))) << n;
        PoolClearFaults();
        in.Expect(1, "keep", 2);
        // Label must stay empty too: a failed read changes no item at all, not only the three from
        // Sample.
        EXPECT_TRUE(inLabel.m_IsEmpty());
        EXPECT_EQ(pool->m_RecordedCount(), before) << n;
    }
    // Without any fault the same set then reads the block completely.
    EXPECT_TRUE(in.set.m_DeserialiseExactly(block.data(), static_cast<ULONG>(block.size())));
    in.Expect(5, "COM3", 7);
    EXPECT_EQ(Text(inLabel), "a label");
}

// ---- declaring items ----

bool Even(ULONG v) { return v % 2 == 0; }
// Used below as the check function of a string item; Even above is its counterpart for values.
bool NotEmpty(const CJnString& s) { return !s.m_IsEmpty(); }

TEST_F(InformationSetTest, AnItemThatCannotBeAddedLeavesTheListAsItWas)
{
    ULONG value = 0;
    CJnString text;
    CJnInformationSet set;
    // This first item, Value with Range(1, 5) and default 3, must come through every refused
    // declaration below unchanged.
    ASSERT_TRUE(set.m_AddValue(KW_W("Value"), &value, 3, JnRule::Range(1, 5)));
    ULONG before = pool->m_RecordedCount();
    // Declaration errors: a rule of the other kind, no check function, no name or
    // storage, a name already taken (in any case).
    ClearDebugOutput();
    EXPECT_FALSE(set.m_AddValue(KW_W("A"), &value, 0, JnRule::MaximumLength(3)));
    EXPECT_FALSE(set.m_AddString(KW_W("B"), &text, "", JnRule::Range(0, 1)));
    EXPECT_FALSE(set.m_AddValue(KW_W("C"), &value, 0, JnRule::ValueCheck(nullptr)));
    EXPECT_FALSE(set.m_AddString(KW_W("D"), &text, "", JnRule::StringCheck(nullptr)));
    EXPECT_FALSE(set.m_AddValue(KW_W(""), &value, 0));
    EXPECT_FALSE(set.m_AddString(KW_W("E"), nullptr, ""));
    EXPECT_FALSE(set.m_AddItem(false, KW_W("F"), &value, 3, JnRule(), 0, nullptr));
    // "VALUE" collides with "Value", so names are compared without regard to case.
    EXPECT_FALSE(set.m_AddString(KW_W("VALUE"), &text, ""));
    EXPECT_NE(DebugOutput().find("ASSERT at - framework\\src\\jninformationset "), std::string::npos);
    // The item count is unchanged after all eight refusals.
    EXPECT_EQ(set.m_ItemCount(), 1u);
    EXPECT_EQ(pool->m_RecordedCount(), before);

    // Each allocation of an item (object, name, default text, rule) failing in turn.
    uint64_t start = PoolAllocationCount();
    ASSERT_TRUE(set.m_AddString(KW_W("Probe"), &text, "default", JnRule::StringCheck(NotEmpty)));
    uint64_t attempts = PoolAllocationCount() - start;
    EXPECT_EQ(attempts, 6u);
    before = pool->m_RecordedCount();
    for (uint64_t n = 1; n <= attempts; n++) {
        PoolFailNth(n);
        // Repeats the same declaration under an unused name. Each failing allocation must leave
        // two items and free whatever was already made.
        EXPECT_FALSE(set.m_AddString(KW_W("Label"), &text, "default", JnRule::StringCheck(NotEmpty))) << n;
        PoolClearFaults();
        EXPECT_EQ(set.m_ItemCount(), 2u) << n;
        EXPECT_EQ(pool->m_RecordedCount(), before) << n;
    }
    EXPECT_TRUE(set.m_AddValue(KW_W("Even"), &value, 2, JnRule::ValueCheck(Even)));
    EXPECT_EQ(set.m_ItemCount(), 3u);
    // m_FirstItem is Value, the oldest item, and its m_pNext is Probe, so items keep the order in
    // which they were declared.
    const CJnInformationItem* item = set.m_FirstItem();
    ULONG minimum = 0, maximum = 0;
    ASSERT_NE(item->m_pRule, nullptr);
    EXPECT_TRUE(item->m_pRule->m_GetRange(&minimum, &maximum));
    EXPECT_EQ(minimum, 1u);
    EXPECT_EQ(maximum, 5u);
    JnValueCheck check;
    EXPECT_FALSE(item->m_pRule->m_GetValueCheck(&check)) << "a range rule answers only its range";
    EXPECT_EQ(Text(item->m_pNext->m_DefaultText), "default");
}

// ---- the registry ----

TEST_F(InformationSetTest, ASetRoundTripsThroughTheRegistryWithTerminatedStrings)
{
    // An empty key, so the only values present are the ones m_Save writes.
    HANDLE key = Key("");
    Sample out;
    out.Fill(5, "COM3", 7);
    ULONG extra = 0x10;
    CJnString empty;
    // The default "x" lets the load below show that a saved empty text is not replaced by the
    // default.
    ASSERT_TRUE(out.set.m_AddString(KW_W("Empty"), &empty, "x"));
    ASSERT_TRUE(out.set.m_AddValue(KW_W("Extra"), &extra, 0));
    ASSERT_TRUE(out.set.m_Save(key));

    RegValue port = Value(u"", u"Port");
    EXPECT_EQ(port.type, ULONG(REG_SZ));
    // REG_SZ data is UTF-16 little-endian including the terminator: five units, ten bytes.
    EXPECT_EQ(port.data, (Bytes{'C', 0, 'O', 0, 'M', 0, '3', 0, 0, 0})) << "saved with its terminator";
    RegValue none = Value(u"", u"Empty");
    EXPECT_EQ(none.type, ULONG(REG_SZ));
    EXPECT_EQ(none.data, (Bytes{0, 0})) << "an empty text is its terminator";
    RegValue first = Value(u"", u"First");
    EXPECT_EQ(first.type, ULONG(REG_DWORD));
    EXPECT_EQ(first.data, (Bytes{5, 0, 0, 0}));
    // Written in list order.
    RegKey k;
    ASSERT_EQ(GetRegistry().Open(nullptr, kKey, &k), STATUS_SUCCESS);
    std::vector<std::u16string> order;
    RegValue v;
    // Enumerates by index until a call fails; the expected list is the order of the m_Add calls.
    for (ULONG i = 0; NT_SUCCESS(GetRegistry().EnumValue(k, i, &v)); i++) order.push_back(v.name);
    EXPECT_EQ(order, (std::vector<std::u16string>{u"First", u"Port", u"Second", u"Empty", u"Extra"}));

    Sample in;
    // Starting values that differ from the saved ones, so every field must come from the registry.
    in.Fill(0, "old", 0);
    CJnString inEmpty;
    ULONG inExtra = 0;
    ASSERT_TRUE(in.set.m_AddString(KW_W("Empty"), &inEmpty, "x"));
    ASSERT_TRUE(in.set.m_AddValue(KW_W("Extra"), &inExtra, 0));
    ASSERT_TRUE(in.set.m_Load(key));
    in.Expect(5, "COM3", 7);
    EXPECT_TRUE(inEmpty.m_IsEmpty()) << "a saved empty text is not a missing one";
    EXPECT_EQ(inExtra, 0x10u);
    ZwClose(key);

    // Through a handle that may not write, the first write fails the save.
    key = Key("", KEY_READ);
    // The handle is opened KEY_READ, so m_Save reports failure instead of writing.
    EXPECT_FALSE(out.set.m_Save(key));
    ZwClose(key);
}

// A set with one item of every kind of default and rule.
struct Rules {
    // Declares one item of each sort: a required value, a value with a default, a ranged value, a
    // checked value, a required string, a string with a default, a length-limited string and a
    // checked string.
    Rules()
    {
        EXPECT_TRUE(set.m_AddRequiredValue(KW_W("Required"), &required));
        EXPECT_TRUE(set.m_AddValue(KW_W("Optional"), &optional, 9));
        EXPECT_TRUE(set.m_AddValue(KW_W("Ranged"), &ranged, 1, JnRule::Range(0, 4)));
        EXPECT_TRUE(set.m_AddValue(KW_W("Checked"), &checked, 4, JnRule::ValueCheck(Even)));
        EXPECT_TRUE(set.m_AddRequiredString(KW_W("Name"), &name));
        EXPECT_TRUE(set.m_AddString(KW_W("Label"), &label, "none"));
        EXPECT_TRUE(set.m_AddString(KW_W("Short"), &shortText, "", JnRule::MaximumLength(3)));
        EXPECT_TRUE(set.m_AddString(KW_W("Named"), &named, "x", JnRule::StringCheck(NotEmpty)));
    }
    void Fill()
    {
        // 0xDEAD is 57005 in decimal. No case loads this value or "keep", so Values shows whether
        // a failed load touched anything.
        required = optional = ranged = checked = 0xDEAD;
        name.m_Copy("keep");
        label.m_Copy("keep");
        shortText.m_Copy("keep");
        named.m_Copy("keep");
    }
    std::string Values() const
    {
        // Fields are listed in declaration order, with numbers in decimal, so each case can state
        // its expected result in one string.
        return std::to_string(required) + " " + std::to_string(optional) + " " + std::to_string(ranged) + " " +
               std::to_string(checked) + " " + Text(name) + " " + Text(label) + " " + Text(shortText) + " " + Text(named);
    }
    ULONG required = 0, optional = 0, ranged = 0, checked = 0;
    CJnString name, label, shortText, named;
    CJnInformationSet set;
};

// A complete set that loads: Checked is 6, which Even accepts, and Short is three characters,
// which MaximumLength(3) allows.
const char kAllRules[] =
    "\"Required\"=dword:00000001\n\"Optional\"=dword:00000002\n\"Ranged\"=dword:00000003\n"
    "\"Checked\"=dword:00000006\n\"Name\"=\"n\"\n\"Label\"=\"l\"\n\"Short\"=\"abc\"\n\"Named\"=\"m\"\n";

TEST_F(InformationSetTest, LoadingTakesDefaultsForMissingValuesAndFailsOnRules)
{
    // The cases reuse this very pointer for every load that must fail.
    const char* keep = "57005 57005 57005 57005 keep keep keep keep";
    struct {
        const char* what;
        std::string registry;  // lines added after the full set (a later line wins)
        const char* values;    // after the load; `keep` when it fails
    } cases[] = {
        {"every value present", "", "1 2 3 6 n l abc m"},
        {"optional value missing", "\"Optional\"=-\n", "1 9 3 6 n l abc m"},
        {"optional value of another type", "\"Optional\"=\"5\"\n", "1 9 3 6 n l abc m"},
        {"optional value of two bytes", "\"Optional\"=hex(4):05,00\n", "1 9 3 6 n l abc m"},
        {"optional value as binary", "\"Optional\"=hex:05,00,00,00\n", "1 9 3 6 n l abc m"},
        {"optional value as a quad word", "\"Optional\"=qword:0000000000000005\n", "1 9 3 6 n l abc m"},
        {"required value missing", "\"Required\"=-\n", keep},
        {"required value of another type", "\"Required\"=\"1\"\n", keep},
        {"range at its top", "\"Ranged\"=dword:00000004\n", "1 2 4 6 n l abc m"},
        {"range exceeded", "\"Ranged\"=dword:00000005\n", keep},
        {"range exceeded as unsigned", "\"Ranged\"=dword:ffffffff\n", keep},
        {"default taken within its range", "\"Ranged\"=-\n", "1 2 1 6 n l abc m"},
        {"value check refusing", "\"Checked\"=dword:00000007\n", keep},
        {"value check accepting", "\"Checked\"=dword:00000000\n", "1 2 3 0 n l abc m"},
        {"required text missing", "\"Name\"=-\n", keep},
        {"required text of another type", "\"Name\"=dword:00000001\n", keep},
        {"optional text missing", "\"Label\"=-\n", "1 2 3 6 n none abc m"},
        {"optional text expandable", "\"Label\"=expand:\"%x%\"\n", "1 2 3 6 n none abc m"},
        {"text without its terminator", "\"Label\"=unterminated:\"raw\"\n", "1 2 3 6 n raw abc m"},
        {"text longer than allowed", "\"Short\"=\"abcd\"\n", keep},
        {"text check refusing", "\"Named\"=\"\"\n", keep},
        {"text check on the default", "\"Named\"=-\n", "1 2 3 6 n l abc x"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Lines of the form `=-` delete a value that kAllRules wrote; any other line replaces it,
        // because the later line wins.
        HANDLE key = Key(kAllRules + c.registry, KEY_READ);
        Rules r;
        r.Fill();
        ULONG before = pool->m_RecordedCount();
        // Compares pointers, not text, so only the cases that hold keep itself are expected to
        // fail.
        EXPECT_EQ(r.set.m_Load(key), c.values != keep);
        EXPECT_EQ(r.Values(), c.values);
        if (c.values == keep) {
            EXPECT_EQ(pool->m_RecordedCount(), before) << "nothing staged is left behind";
        }
        ZwClose(key);
    }
}

TEST_F(InformationSetTest, EveryAllocationOfALoadFailingChangesNothing)
{
    // Strings longer than the first 16-byte query, and one default.
    HANDLE key = Key(std::string(kAllRules) + "\"Name\"=\"a longer name\"\n\"Label\"=-\n", KEY_READ);
    uint64_t attempts;
    {
        // A separate set counts the allocations of one successful load from the same key.
        Rules probe;
        uint64_t start = PoolAllocationCount();
        ASSERT_TRUE(probe.set.m_Load(key));
        attempts = PoolAllocationCount() - start;
    }
    // There are eight items, so more than eight allocations means at least one item allocates more
    // than once.
    ASSERT_GT(attempts, 8u);
    Rules r;
    r.Fill();
    ULONG before = pool->m_RecordedCount();
    for (uint64_t n = 1; n <= attempts; n++) {
        PoolFailNth(n);
        EXPECT_FALSE(r.set.m_Load(key)) << "allocation " << n << " failing is no missing value";
        PoolClearFaults();
        EXPECT_EQ(r.Values(), "57005 57005 57005 57005 keep keep keep keep") << n;
        EXPECT_EQ(pool->m_RecordedCount(), before) << n;
    }
    EXPECT_TRUE(r.set.m_Load(key));
    // The longer name replaces "n", and the deleted Label takes its default "none".
    EXPECT_EQ(r.Values(), "1 2 3 6 a longer name none abc m");
    ZwClose(key);
}

TEST_F(InformationSetTest, ThePostLoadHookDecidesASuccessfulLoad)
{
    struct Hooked : CJnInformationSet {
        // m_PostLoad is overridden to count its calls and return whatever the test has set in
        // answer.
        bool m_PostLoad() override
        {
            calls++;
            return answer;
        }
        int calls = 0;
        bool answer = false;
    } set;
    ULONG value = 0;
    ASSERT_TRUE(set.m_AddRequiredValue(KW_W("Required"), &value));
    HANDLE key = Key("\"Required\"=dword:00000003\n", KEY_READ);
    // The value loads, but the hook answers false, so the whole load reports failure.
    EXPECT_FALSE(set.m_Load(key));
    EXPECT_EQ(set.calls, 1);
    set.answer = true;
    EXPECT_TRUE(set.m_Load(key));
    EXPECT_EQ(value, 3u);
    ZwClose(key);
    // An empty key lacks the required value, so the load fails before the hook is reached.
    key = Key("", KEY_READ);
    EXPECT_FALSE(set.m_Load(key));
    EXPECT_EQ(set.calls, 2) << "not called when an item fails";
    ZwClose(key);
}

// Matches the key-opening callback that m_SetKeyOpener takes. It counts each call through the
// context pointer and opens the same path as kKey with the requested access.
NTSTATUS OpenTestKey(PVOID context, ACCESS_MASK access, PHANDLE key)
{
    ++*static_cast<int*>(context);
    return OpenKeyHandle(u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\Root\\JNTEST\\0000\\Device Parameters",
                         access, false, key);
}

TEST_F(InformationSetTest, ARegistryBackedSetKeepsASecondCopyInItsSubkey)
{
    struct Backed : CJnRegistryInformationSet {
        // Defaults of 9600 and "COM1" apply whenever the key lacks Baud or Port.
        Backed()
        {
            EXPECT_TRUE(m_AddValue(KW_W("Baud"), &baud, 9600));
            EXPECT_TRUE(m_AddString(KW_W("Port"), &port, "COM1"));
        }
        ULONG baud = 0;
        CJnString port;
    } set;
    EXPECT_TRUE(set.m_IsValid());
    EXPECT_EQ(Text(set.m_GetSubkeyName()), "Default");
    // 0x4B00 is 19200, the value the first plain load must produce.
    HANDLE key = Key("\"Baud\"=dword:00004b00\n\"Port\"=\"COM5\"\n");
    // true selects the subkey, which nothing has created yet.
    EXPECT_FALSE(set.m_Load(key, true)) << "no subkey yet";
    ASSERT_TRUE(set.m_Load(key, false));
    EXPECT_EQ(set.baud, 19200u);
    set.baud = 115200;
    // 115200 is 0x1C200, stored little-endian as 00 C2 01 00 in the subkey only.
    ASSERT_TRUE(set.m_Save(key, true));
    EXPECT_EQ(Value(u"Default", u"Baud").data, (Bytes{0x00, 0xC2, 0x01, 0x00}));
    EXPECT_EQ(Value(u"", u"Baud").data, (Bytes{0x00, 0x4B, 0x00, 0x00})) << "the key itself is left alone";
    // false reads the key itself, which still holds 19200; true reads the subkey's copy.
    ASSERT_TRUE(set.m_Load(key, false));
    EXPECT_EQ(set.baud, 19200u);
    ASSERT_TRUE(set.m_Load(key, true));
    EXPECT_EQ(set.baud, 115200u);
    ZwClose(key);

    // Its own key: a handle, else a path, else the opening callback.
    EXPECT_FALSE(set.m_LoadFromOwnKey(false)) << "no key at all";
    int opened = 0;
    set.m_SetKeyOpener(OpenTestKey, &opened);
    ASSERT_TRUE(set.m_LoadFromOwnKey(true));
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(set.baud, 115200u);
    // The path is the parent of kKey, so saving with the subkey name "Copy" creates
    // JNTEST\0000\Copy rather than a key under Device Parameters.
    ASSERT_TRUE(set.m_SetKeyPath(KW_W("\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\Root\\JNTEST\\0000")));
    ASSERT_TRUE(set.m_SetSubkeyName(KW_W("Copy")));
    set.baud = 300;
    ASSERT_TRUE(set.m_SaveToOwnKey(true));
    EXPECT_EQ(opened, 1) << "the path comes before the callback";
    RegKey copy;
    EXPECT_EQ(GetRegistry().Open(nullptr, u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\Root\\JNTEST\\0000\\Copy", &copy),
              STATUS_SUCCESS);
    // Key recreates kKey with only Baud, so Port is missing and falls back to its default "COM1".
    HANDLE own = Key("\"Baud\"=dword:00000001\n");
    set.m_SetKey(own);
    ASSERT_TRUE(set.m_LoadFromOwnKey(false));
    EXPECT_EQ(set.baud, 1u);
    EXPECT_EQ(Text(set.port), "COM1");
    ZwClose(own);
}

// ---- the framework's device sets ----

const char kFunctional[] =
    "\"TypeOfDevice\"=dword:00000022\n\"DeviceName\"=\"KwUBus\"\n\"DeviceIndexingPolicyType\"=dword:00000101\n";

TEST_F(InformationSetTest, TheFunctionalDeviceSetTakesItsDefaultsAndChecksIoType)
{
    struct {
        const char* what;
        std::string registry;
        bool valid;
        ULONG ioType;
    } cases[] = {
        {"the required values only", kFunctional, true, DO_BUFFERED_IO},
        {"direct I/O", std::string(kFunctional) + "\"IoType\"=dword:00000010\n", true, DO_DIRECT_IO},
        {"neither", std::string(kFunctional) + "\"IoType\"=dword:00000000\n", true, 0},
        {"an I/O type of 8", std::string(kFunctional) + "\"IoType\"=dword:00000008\n", false, 0},
        {"no device name", std::string(kFunctional) + "\"DeviceName\"=-\n", false, 0},
        {"no naming policy", std::string(kFunctional) + "\"DeviceIndexingPolicyType\"=-\n", false, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE key = Key(c.registry, KEY_READ);
        // The set loads from the key in its constructor; m_IsValid reports whether that load and
        // its checks succeeded.
        auto* set = new CJnFunctionalDeviceRegistryInformationSet(key);
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(set->m_IsValid(), c.valid);
        if (c.valid) {
            EXPECT_EQ(set->m_ulIoType, c.ioType);
            EXPECT_EQ(set->m_ulTypeOfDevice, 0x22u);
            EXPECT_EQ(Text(set->m_DeviceName), "KwUBus");
            EXPECT_EQ(set->m_ulDeviceIndexingPolicyType, 0x101u);
            EXPECT_EQ(set->m_ulNumberChildDevices, 0u);
            EXPECT_TRUE(set->m_SymbolicLinkName.m_IsEmpty());
            EXPECT_EQ(set->m_ulDeviceIsExclusive, 1u);
            EXPECT_EQ(set->m_ulDisplayInUi, 1u);
            EXPECT_EQ(set->m_ulReadClientType, 0u);
            EXPECT_EQ(set->m_ulOutgoingWriteType, 0u);
            EXPECT_EQ(set->m_ulLowestStackLayer, 0u);
            EXPECT_EQ(set->m_ItemCount(), 11u);
        }
        delete set;
        ZwClose(key);
    }
    // Every optional value is given something other than its default, to show each one is read.
    HANDLE key = Key(std::string(kFunctional) +
                         "\"NumberChildDevices\"=dword:00000004\n\"SymbolicLinkName\"=\"KwLink\"\n"
                         "\"DeviceIsExclusive\"=dword:00000000\n\"DisplayInUi\"=dword:00000000\n"
                         "\"ReadClientType\"=dword:00000001\n\"OutgoingWriteType\"=dword:00000002\n"
                         "\"LowestStackLayer\"=dword:00000001\n",
                     KEY_READ);
    CJnFunctionalDeviceRegistryInformationSet set(key);
    EXPECT_TRUE(set.m_IsValid());
    EXPECT_EQ(set.m_ulNumberChildDevices, 4u);
    EXPECT_EQ(Text(set.m_SymbolicLinkName), "KwLink");
    EXPECT_EQ(set.m_ulDeviceIsExclusive, 0u);
    EXPECT_EQ(set.m_ulDisplayInUi, 0u);
    EXPECT_EQ(set.m_ulReadClientType, 1u);
    EXPECT_EQ(set.m_ulOutgoingWriteType, 2u);
    EXPECT_EQ(set.m_ulLowestStackLayer, 1u);

    // Every allocation of building and loading the set failing in turn: invalid, and
    // deleting it leaves nothing.
    uint64_t start = PoolAllocationCount();
    // Counts the allocations of building and loading one set, so the loop can fail each of them.
    delete new CJnFunctionalDeviceRegistryInformationSet(key);
    uint64_t attempts = PoolAllocationCount() - start;
    ASSERT_GT(attempts, 11u);
    ULONG before = pool->m_RecordedCount();
    for (uint64_t n = 1; n <= attempts; n++) {
        PoolFailNth(n);
        // When the failed allocation is the object's own, new yields null; otherwise the object
        // must exist and report itself invalid.
        auto* failed = new CJnFunctionalDeviceRegistryInformationSet(key);
        PoolClearFaults();
        if (failed) {
            EXPECT_FALSE(failed->m_IsValid()) << n;
            delete failed;
        }
        EXPECT_EQ(pool->m_RecordedCount(), before) << n;
    }
    ZwClose(key);
}

// The values a child set needs in order to load. In the registry text form a doubled backslash is
// one backslash, which is why the device ID reads back as KWBUS\PORT.
const char kChild[] =
    "\"ContextID\"=dword:00000002\n\"TypeOfDevice\"=dword:0000001b\n\"DeviceName\"=\"KwUSer\"\n"
    "\"DeviceTextDescription\"=\"USB Serial Port\"\n\"BusQueryDeviceID\"=\"KWBUS\\\\PORT\"\n"
    "\"BusQueryHardwareIDs\"=\"KWBUS\\\\PORT\"\n\"BusTypeGuid\"=\"{4D36E978-E325-11CE-BFC1-08002BE10318}\"\n"
    "\"LegacyBusType\"=dword:0000000f\n";

TEST_F(InformationSetTest, TheChildDeviceSetTakesItsDefaultsAndChecksItsRanges)
{
    HANDLE key = Key(kChild, KEY_READ);
    CJnPhysicalDeviceRegistryInformationSet set(key);
    // The key is closed right after construction: the set has already loaded, and every check
    // below reads fields the constructor filled.
    ZwClose(key);
    ASSERT_TRUE(set.m_IsValid());
    EXPECT_EQ(set.m_ulContextID, 2u);
    EXPECT_EQ(Text(set.m_BusQueryDeviceID), "KWBUS\\PORT");
    // Checks the first and the last part of the GUID parsed from its text form.
    EXPECT_EQ(set.m_BusTypeGuidValue.Data1, 0x4D36E978u);
    EXPECT_EQ(set.m_BusTypeGuidValue.Data4[7], 0x18);
    EXPECT_EQ(set.m_ulLegacyBusType, 15u);
    EXPECT_EQ(set.m_ulDeviceIsExclusive, 1u);
    EXPECT_EQ(set.m_ulIoType, ULONG(DO_BUFFERED_IO));
    // Address and UINumber default to 0xFFFFFFFF when the key lacks them.
    EXPECT_EQ(set.m_ulAddress, 0xFFFFFFFFu);
    EXPECT_EQ(set.m_ulUINumber, 0xFFFFFFFFu);
    EXPECT_EQ(set.m_ulSurpriseRemovalOK, 0u);
    // The first of the six device-state entries defaults to 1, and the other five default to 4.
    EXPECT_EQ(set.m_ulDeviceState[0], 1u);
    for (int i = 1; i < 6; i++) EXPECT_EQ(set.m_ulDeviceState[i], 4u) << i;
    EXPECT_EQ(set.m_ulSystemWake, 0u);
    EXPECT_EQ(set.m_ulHandleBusQueryHardwareIDs, 1u);
    EXPECT_EQ(set.m_ulHandleBusQueryInstanceID, 1u);
    EXPECT_EQ(Text(set.m_BusQueryInstanceID), "0000");
    EXPECT_TRUE(set.m_BusQueryCompatibleIDs.m_IsEmpty());
    EXPECT_EQ(set.m_ulBusNumber, 1u);
    // This is the 49th item, with every default and rule declared by the set.
    EXPECT_EQ(set.m_ItemCount(), 49u);

    struct {
        const char* what;
        const char* registry;
        bool valid;
    } cases[] = {
        {"working state 5", "\"DeviceState_PowerSystemWorking\"=dword:00000005\n", false},
        {"shutdown state 0", "\"DeviceState_PowerSystemShutdown\"=dword:00000000\n", true},
        {"hibernate state 5", "\"DeviceState_PowerSystemHibernate\"=dword:00000005\n", false},
        {"system wake 6", "\"SystemWake\"=dword:00000006\n", true},
        {"system wake 7", "\"SystemWake\"=dword:00000007\n", false},
        {"device wake 5", "\"DeviceWake\"=dword:00000005\n", false},
        {"legacy bus type 16", "\"LegacyBusType\"=dword:00000010\n", false},
        {"no legacy bus type", "\"LegacyBusType\"=-\n", false},
        {"a bus type that is no GUID", "\"BusTypeGuid\"=\"{4D36E978-E325-11CE-BFC1-08002BE1031}\"\n", false},
        {"an I/O type of 8", "\"IoType\"=dword:00000008\n", false},
        {"no description", "\"DeviceTextDescription\"=-\n", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case adds one line to kChild; the later line wins, so it replaces or deletes a
        // single value of an otherwise valid set.
        key = Key(std::string(kChild) + c.registry, KEY_READ);
        CJnPhysicalDeviceRegistryInformationSet s(key);
        EXPECT_EQ(s.m_IsValid(), c.valid);
        ZwClose(key);
    }
}

}  // namespace
}  // namespace kwsim::test
