// The framework's string: its three forms (wide, 8-bit, number), the editing
// operations, and that a failing operation keeps the previous text.
#include <functional>
#include <string>

#include "jnpooledtest.h"
#include "jnstring.h"

namespace kwsim::test {
namespace {

using StringTest = PooledTest;

// A string with no buffer is read as an empty literal, so the constructor never gets a null
// pointer.
std::u16string Wide(const CJnString& s)
{
    return std::u16string(reinterpret_cast<const char16_t*>(s.m_Buffer() ? s.m_Buffer() : KW_W("")), s.m_Characters());
}

// Lets u"" literals be passed where the string takes PCWSTR.
PCWSTR W(const char16_t* s) { return reinterpret_cast<PCWSTR>(s); }

// Each form agrees with the text, and a string with text holds its terminator.
void ExpectForms(const CJnString& s, const std::u16string& text, const std::string& ansi)
{
    EXPECT_EQ(Wide(s), text);
    EXPECT_EQ(std::string(s.m_Ansi()), ansi);
    EXPECT_EQ(s.m_AnsiLength(), ansi.size());
    if (!text.empty()) {
        ASSERT_NE(s.m_Buffer(), nullptr);
        EXPECT_EQ(s.m_Buffer()[text.size()], 0);
        // MaximumLength counts bytes and leaves room for the terminator after Length.
        EXPECT_GE(s.m_Get()->MaximumLength, s.m_Length() + sizeof(WCHAR));
    } else {
        EXPECT_EQ(s.m_Buffer(), nullptr) << "an empty string owns no memory";
    }
}

TEST_F(StringTest, EveryEditGivesTheWideTheNarrowFormAndTheNumber)
{
    CJnString other;
    // other holds "<>", which the table expects to read as number 0.
    ASSERT_EQ(other.m_Copy("<>"), STATUS_SUCCESS);
    UNICODE_STRING counted;
    RtlInitUnicodeString(&counted, W(u"Port"));
    // Length is in bytes: 4 bytes are two WCHARs, so only "Po" is taken though the buffer holds
    // "Port".
    counted.Length = 4;  // "Po": a counted string is taken by its length
    // In this table the number is read from the leading hexadecimal digits of either case and
    // stops at the first other character ("COM3" gives 0xC because 'O' ends it), and m_IsInteger
    // is false only for an empty text.
    struct Case {
        const char* what;
        std::function<NTSTATUS(CJnString&)> op;
        const char16_t* wide;
        const char* ansi;
        bool isInteger;
        ULONG integer;
    } cases[] = {
        {"set wide", [](CJnString& s) { return s.m_Copy(W(u"COM3")); }, u"COM3", "COM3", true, 0xC},
        {"set 8-bit", [](CJnString& s) { return s.m_Copy("1f"); }, u"1f", "1f", true, 0x1F},
        {"set counted", [&](CJnString& s) { return s.m_Copy(&counted); }, u"Po", "Po", true, 0},
        {"set from string", [&](CJnString& s) { return s.m_Copy(other); }, u"<>", "<>", true, 0},
        {"set 8-bit, code page", [](CJnString& s) { return s.m_Copy("\xe4\x80"); }, u"\u00e4\u20ac", "\xe4\x80", true, 0},
        {"set empty", [](CJnString& s) { return s.m_Copy(""); }, u"", "", false, 0},
        {"append wide", [](CJnString& s) { s.m_Copy("A"); return s.m_Append(W(u"BC")); }, u"ABC", "ABC", true, 0xABC},
        {"append 8-bit", [](CJnString& s) { s.m_Copy("A"); return s.m_Append("b"); }, u"Ab", "Ab", true, 0xAB},
        {"append string", [&](CJnString& s) { s.m_Copy("A"); return s.m_Append(other); }, u"A<>", "A<>", true, 0xA},
        {"append to itself", [](CJnString& s) { s.m_Copy("ab"); return s.m_Append(s); }, u"abab", "abab", true, 0xABAB},
        {"prepend wide", [](CJnString& s) { s.m_Copy("1"); return s.m_Prepend(W(u"COM")); }, u"COM1", "COM1", true, 0xC},
        {"prepend 8-bit", [](CJnString& s) { s.m_Copy("1"); return s.m_Prepend("\\\\.\\"); }, u"\\\\.\\1", "\\\\.\\1", true, 0},
        {"prepend string", [&](CJnString& s) { s.m_Copy("1"); return s.m_Prepend(other); }, u"<>1", "<>1", true, 0},
        {"prepend counted", [&](CJnString& s) { s.m_Copy("rt"); return s.m_Prepend(&counted); }, u"Port", "Port", true, 0},
        {"decimal", [](CJnString& s) { s.m_Copy("COM"); return s.m_AppendNumber(4294967295u, 10); }, u"COM4294967295", "COM4294967295", true, 0xC},
        {"hexadecimal", [](CJnString& s) { return s.m_AppendNumber(0xBEEF, 16); }, u"BEEF", "BEEF", true, 0xBEEF},
        {"another base is 16", [](CJnString& s) { return s.m_AppendNumber(255, 8); }, u"FF", "FF", true, 0xFF},
        {"remove first", [](CJnString& s) { s.m_Copy("xCOM"); return s.m_RemoveAt(1); }, u"COM", "COM", true, 0xC},
        {"remove last", [](CJnString& s) { s.m_Copy("12z"); return s.m_RemoveAt(3); }, u"12", "12", true, 0x12},
        {"remove the only one", [](CJnString& s) { s.m_Copy("z"); return s.m_RemoveAt(1); }, u"", "", false, 0},
        {"upper case", [](CJnString& s) { s.m_Copy("az_\xe4{09"); return s.m_UpperCase(); }, u"AZ_\u00e4{09", "AZ_\xe4{09", true, 0xA},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh string per case, so no text or status carries over.
        CJnString s;
        EXPECT_EQ(c.op(s), STATUS_SUCCESS);
        EXPECT_EQ(s.m_Status(), STATUS_SUCCESS);
        ExpectForms(s, c.wide, c.ansi);
        EXPECT_EQ(s.m_IsInteger(), c.isInteger);
        EXPECT_EQ(s.m_Integer(), c.integer);
    }
}

TEST_F(StringTest, FindsTextAndCharactersFromOneBasedPositions)
{
    CJnString s;
    // 27 characters: '&' at 13 and 22, "MI_00" from 23.
    ASSERT_EQ(s.m_Copy("USB\\VID_1209&PID_0001&MI_00"), STATUS_SUCCESS);
    struct {
        const char* text;
        ULONG from;
        bool found;
        ULONG position;
    } finds[] = {
        {"USB", 1, true, 1},    {"USB", 2, false, 0},  {"&", 1, true, 13},  {"&", 14, true, 22},
        {"&", 22, true, 22},    {"&", 23, false, 0},   {"00", 1, true, 18}, {"mi_", 1, false, 0},
        {"MI_00", 23, true, 23}, {"MI_000", 1, false, 0}, {"", 1, false, 0},  {"U", 0, false, 0},
        {"0", 28, false, 0},
    };
    for (auto& f : finds) {
        // Set to 99 and only checked when found, since a failed search makes no promise about it.
        ULONG position = 99;
        EXPECT_EQ(s.m_Find(f.text, f.from, &position), f.found) << f.text << " from " << f.from;
        if (f.found) {
            EXPECT_EQ(position, f.position) << f.text << " from " << f.from;
        }
    }
    ULONG position = 0;
    // Positions are one-based: '\\' is the fourth character, and searching '_' from 9 skips the
    // one at 8 and finds 17.
    EXPECT_TRUE(s.m_FindCharacter(KW_W('\\'), 1, &position));
    EXPECT_EQ(position, 4u);
    EXPECT_TRUE(s.m_FindCharacter(KW_W('_'), 9, &position));
    EXPECT_EQ(position, 17u);
    EXPECT_FALSE(s.m_FindCharacter(KW_W('#'), 1, &position));
    EXPECT_FALSE(s.m_FindCharacter(KW_W('U'), 0, &position));
    CJnString empty;
    // An empty string has no buffer; both searches return false.
    EXPECT_FALSE(empty.m_Find("a", 1, &position));
    EXPECT_FALSE(empty.m_FindCharacter(KW_W('a'), 1, &position));
}

TEST_F(StringTest, AFailingOperationKeepsTheTextAndRecordsWhy)
{
    CJnString s;
    ASSERT_EQ(s.m_Copy("COM7"), STATUS_SUCCESS);
    // Valid positions of "COM7" are 1 to 4.
    EXPECT_EQ(s.m_RemoveAt(0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(s.m_RemoveAt(5), STATUS_INVALID_PARAMETER);
    // m_Status keeps the last operation's outcome.
    EXPECT_EQ(s.m_Status(), STATUS_INVALID_PARAMETER);
    ExpectForms(s, u"COM7", "COM7");

    // Every allocation of an edit (the wide buffer, then the 8-bit one) failing in turn.
    std::function<NTSTATUS(CJnString&)> edits[] = {
        [](CJnString& t) { return t.m_Append("0"); },
        [](CJnString& t) { return t.m_Prepend(W(u"\\DosDevices\\")); },
        [](CJnString& t) { return t.m_Copy("COM12"); },
        [](CJnString& t) { return t.m_AppendNumber(12, 10); },
    };
    for (auto& edit : edits) {
        for (uint64_t n = 1; n <= 2; n++) {
            PoolFailNth(n);
            EXPECT_EQ(edit(s), STATUS_NO_MEMORY) << "allocation " << n;
            PoolClearFaults();
            EXPECT_EQ(s.m_Status(), STATUS_NO_MEMORY);
            ExpectForms(s, u"COM7", "COM7");
            // The number of "COM7" stays 0xC through each failed edit.
            EXPECT_EQ(s.m_Integer(), 0xCu);
            // Only the two buffers of "COM7" are left: a failed edit frees whatever it had already
            // allocated.
            EXPECT_EQ(pool->m_RecordedCount(), 2u) << "the text's two buffers and nothing else";
        }
    }
    // A success resets m_Status.
    EXPECT_EQ(s.m_Append("0"), STATUS_SUCCESS) << "a later attempt works";
    EXPECT_EQ(s.m_Status(), STATUS_SUCCESS);

    // The text and its terminator must fit a UNICODE_STRING.
    std::u16string longest(0xFFFC / 2, u'x');
    CJnString big;
    ASSERT_EQ(big.m_Copy(W(longest.c_str())), STATUS_SUCCESS);
    EXPECT_EQ(big.m_Length(), 0xFFFC);
    EXPECT_EQ(big.m_Append("y"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(big.m_Length(), 0xFFFC);
    std::string tooLong(0x10000, 'x');
    // 0x10000 8-bit characters would need 0x20000 bytes in wide form.
    EXPECT_EQ(s.m_CopyAnsi(tooLong.data(), (ULONG)tooLong.size()), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(s.m_CopyWide("a", 1), STATUS_INVALID_PARAMETER) << "wide text has an even byte count";
    // Both refused calls left the text from the earlier append.
    ExpectForms(s, u"COM70", "COM70");
}

TEST_F(StringTest, BuffersComeFromItsPoolTypeAndSwapWithoutAllocating)
{
    // Without a pool type the buffers come from NonPagedPool, as checked below.
    CJnString paged(PagedPool), plain;
    ASSERT_EQ(paged.m_Copy("paged"), STATUS_SUCCESS);
    ASSERT_EQ(plain.m_Copy("plain"), STATUS_SUCCESS);
    // Finds the live pool block at an address; -1 when none matches.
    auto typeOf = [](const void* p) {
        for (auto& b : LivePoolBlocks())
            if (b.address == p) return static_cast<int>(b.type);
        return -1;
    };
    EXPECT_EQ(typeOf(paged.m_Buffer()), PagedPool);
    EXPECT_EQ(typeOf(paged.m_Ansi()), PagedPool);
    EXPECT_EQ(typeOf(plain.m_Buffer()), NonPagedPool);
    // The swap exchanges buffers and pool types, so no allocation is made.
    uint64_t before = PoolAllocationCount();
    paged.m_Swap(plain);
    EXPECT_EQ(PoolAllocationCount(), before);
    ExpectForms(paged, u"plain", "plain");
    ExpectForms(plain, u"paged", "paged");
    EXPECT_EQ(paged.m_PoolType(), NonPagedPool) << "the pool type goes with the buffers";
    EXPECT_EQ(plain.m_PoolType(), PagedPool);
    // Clearing frees the buffers and leaves an empty string that reads as no number.
    plain.m_Clear();
    ExpectForms(plain, u"", "");
    EXPECT_FALSE(plain.m_IsInteger());
}

}  // namespace
}  // namespace kwsim::test
