// The framework's registry helpers: the RelativeTo roots, DWORD and string values.
#include "jnpooledtest.h"
#include "jnregistry.h"
#include "simkernel/registry.h"

namespace kwsim::test {
namespace {

using RegistryHelperTest = PooledTest;

// The result points at s without copying, so s must outlive it.
UNICODE_STRING U(const char16_t* s)
{
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, reinterpret_cast<PCWSTR>(s));
    return u;
}

// m_Length counts bytes, so halving gives char16_t units; a null buffer yields an empty text.
std::u16string Text(const CJnString& s) { return std::u16string(reinterpret_cast<const char16_t*>(s.m_Buffer() ? s.m_Buffer() : KW_W("")), s.m_Length() / 2); }

TEST_F(RegistryHelperTest, PathsBecomeAbsoluteBelowTheirRoot)
{
    // Relative to 0, a missing leading backslash is added ("Registry\\Y" becomes "\\Registry\\Y").
    // Roots 1 to 5 are prefixed without doubling the path's own backslash ("\\Class"). Root 6 and
    // an empty path are refused.
    struct {
        ULONG relativeTo;
        const char16_t* path;
        NTSTATUS status;
        const char16_t* absolute;
    } cases[] = {
        {0, u"\\Registry\\Machine\\X", STATUS_SUCCESS, u"\\Registry\\Machine\\X"},
        {0, u"Registry\\Y", STATUS_SUCCESS, u"\\Registry\\Y"},
        {1, u"KwUSer36", STATUS_SUCCESS, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\KwUSer36"},
        {2, u"\\Class", STATUS_SUCCESS, u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class"},
        {3, u"Ports", STATUS_SUCCESS, u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Ports"},
        {4, u"SERIALCOMM", STATUS_SUCCESS, u"\\Registry\\Machine\\Hardware\\DeviceMap\\SERIALCOMM"},
        {5, u"Console", STATUS_SUCCESS, u"\\Registry\\User\\CurrentUser\\Console"},
        {6, u"X", STATUS_INVALID_PARAMETER, nullptr},
        {1, u"", STATUS_INVALID_PARAMETER, nullptr},
    };
    for (auto& c : cases) {
        CJnString out;
        UNICODE_STRING path = U(c.path);
        // The root number is streamed so a failing row can be identified.
        EXPECT_EQ(JnRegistryMakeAbsolute(c.relativeTo, &path, out), c.status) << c.relativeTo;
        // Refused rows carry no expected text, so their output is not compared.
        if (c.absolute) {
            EXPECT_EQ(Text(out), c.absolute) << c.relativeTo;
        }
    }
}

TEST_F(RegistryHelperTest, ValuesAreReadAndWrittenWithTheirTypes)
{
    const char16_t* keyPath = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\JnRegTest";
    UNICODE_STRING below = U(u"JnRegTest\\Parameters");
    HANDLE key;
    // The relative path lies below the root of case 1; creation fails while JnRegTest itself is
    // absent instead of creating the missing parent.
    EXPECT_EQ(JnRegistryCreateKey(&below, &key), STATUS_OBJECT_NAME_NOT_FOUND) << "the service key is missing";
    UNICODE_STRING service = U(u"JnRegTest");
    ASSERT_EQ(JnRegistryCreateKey(&service, &key), STATUS_SUCCESS);
    HANDLE child;
    UNICODE_STRING name = U(u"Parameters");
    // The child handle is closed at once; only the key's existence matters for the absolute-path
    // writes below.
    ASSERT_EQ(JnRegistryOpenOrCreateKey(key, &name, KEY_ALL_ACCESS, &child), STATUS_SUCCESS);
    ZwClose(child);

    UNICODE_STRING path = U(keyPath);
    // Values are written by absolute path and read back both by path and through the open handle.
    EXPECT_EQ(JnRegistryWriteDword(&path, KW_W("Count"), 42), STATUS_SUCCESS);
    ULONG value = 0;
    EXPECT_EQ(JnRegistryReadDwordAt(&path, KW_W("Count"), &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 42u);
    EXPECT_EQ(JnRegistryReadDword(key, KW_W("Missing"), &value), STATUS_OBJECT_NAME_NOT_FOUND);

    // Longer than the first 16-byte query: read again at its size.
    UNICODE_STRING text = U(u"A value longer than sixteen bytes");
    EXPECT_EQ(JnRegistryWriteString(&path, KW_W("Name"), REG_SZ, &text), STATUS_SUCCESS);
    CJnString read;
    EXPECT_EQ(JnRegistryReadString(key, KW_W("Name"), read), STATUS_SUCCESS);
    EXPECT_EQ(Text(read), u"A value longer than sixteen bytes");
    // m_Ansi gives the same text as a narrow string.
    EXPECT_STREQ(read.m_Ansi(), "A value longer than sixteen bytes");
    UNICODE_STRING shortText = U(u"ab");
    EXPECT_EQ(JnRegistryWriteString(&path, KW_W("Short"), REG_EXPAND_SZ, &shortText), STATUS_SUCCESS);
    EXPECT_EQ(JnRegistryReadString(key, KW_W("Short"), read), STATUS_OBJECT_TYPE_MISMATCH) << "REG_SZ only";
    EXPECT_EQ(JnRegistryReadDword(key, KW_W("Name"), &value), STATUS_OBJECT_TYPE_MISMATCH) << "a string is no DWORD";
    // The writer refuses REG_MULTI_SZ with the same text it accepted as REG_SZ.
    EXPECT_EQ(JnRegistryWriteString(&path, KW_W("Multi"), REG_MULTI_SZ, &text), STATUS_INVALID_PARAMETER);

    // A DWORD must be exactly 4 bytes.
    RegKey k;
    ASSERT_EQ(GetRegistry().Open(nullptr, keyPath, &k), STATUS_SUCCESS);
    uint64_t eight = 1;
    // The simulated registry is written directly to store an 8-byte REG_DWORD that the helper
    // itself would never write.
    GetRegistry().SetValue(k, u"Wide", REG_DWORD, &eight, 8);
    EXPECT_EQ(JnRegistryReadDword(key, KW_W("Wide"), &value), STATUS_OBJECT_TYPE_MISMATCH);

    // A text longer than a string can hold is refused, not cut to its length modulo 64 KiB.
    std::u16string huge(0x8008, u'x');
    // 0x8008 characters plus a terminator are 0x10012 bytes; cut to 16 bits, that would become
    // 0x12 bytes, that is 9 characters.
    GetRegistry().SetValue(k, u"Huge", REG_SZ, huge.c_str(), (huge.size() + 1) * 2);
    // Presetting the text lets the test show that a refused read leaves the target unchanged.
    read.m_Copy("before");
    EXPECT_EQ(JnRegistryReadString(key, KW_W("Huge"), read), STATUS_INVALID_PARAMETER);
    EXPECT_STREQ(read.m_Ansi(), "before");
    // The longest text that fits, with its terminator, and one without.
    std::u16string longest(0x7FFE, u'y');
    // 0x7FFE characters are 0xFFFC bytes, stored as 0xFFFE with the terminator; the read length
    // excludes the terminator.
    GetRegistry().SetValue(k, u"Longest", REG_SZ, longest.c_str(), (longest.size() + 1) * 2);
    EXPECT_EQ(JnRegistryReadString(key, KW_W("Longest"), read), STATUS_SUCCESS);
    EXPECT_EQ(read.m_Length(), 0xFFFC);
    // Four bytes hold exactly "ab" with no terminator, and the value still reads as two
    // characters.
    GetRegistry().SetValue(k, u"Bare", REG_SZ, u"ab", 4);
    EXPECT_EQ(JnRegistryReadString(key, KW_W("Bare"), read), STATUS_SUCCESS);
    EXPECT_EQ(Text(read), u"ab");
    // Only the service key handle is still open here; the child handle was closed right after it
    // was created.
    ZwClose(key);
}

}  // namespace
}  // namespace kwsim::test
