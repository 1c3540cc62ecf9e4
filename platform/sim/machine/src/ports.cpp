// COM port names: the COM name arbiter's database and the Ports class installer's step
// (simmachine/ports.h).
#include "simmachine/ports.h"

#include <algorithm>

#include "simkernel/registry.h"

namespace kwsim::machine {

namespace {

// Instance paths are appended to this root, so it ends in a backslash.
constexpr char16_t kEnumRoot[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\";

std::u16string HardwareKeyPath(const std::u16string& instancePath)
{
    // E.g. BUS\DEV_1\5&1&0 gives the Enum root + "BUS\\DEV_1\\5&1&0\\Device Parameters", where
    // PortName is kept.
    return kEnumRoot + instancePath + u"\\Device Parameters";
}

std::u16string TextValue(const std::u16string& path, const char16_t* name)
{
    RegKey key;
    RegValue v;
    // A missing key, a missing value or a non-string type all give "".
    if (!NT_SUCCESS(GetRegistry().Open(nullptr, path, &key)) || !NT_SUCCESS(GetRegistry().QueryValue(key, name, &v)) ||
        (v.type != REG_SZ && v.type != REG_EXPAND_SZ))
        return u"";
    // The bytes are read as UTF-16 units, an odd final byte is ignored, and trailing NULs are
    // dropped.
    std::u16string s(v.data.size() / 2, 0);
    std::copy(v.data.begin(), v.data.begin() + std::ptrdiff_t(s.size() * 2), reinterpret_cast<uint8_t*>(s.data()));
    while (!s.empty() && s.back() == 0) s.pop_back();
    return s;
}

void SetText(const std::u16string& path, const char16_t* name, const std::u16string& text)
{
    RegKey key;
    GetRegistry().CreatePath(path, &key);
    // The size counts the terminator: "COM3" is 5 units, 10 bytes.
    GetRegistry().SetValue(key, name, REG_SZ, text.c_str(), (text.size() + 1) * 2);
}

bool Bit(const std::vector<uint8_t>& db, int number)
{
    // Number n is bit (n-1)%8 of byte (n-1)/8, least significant first: 10 is bit 1 of byte 1;
    // numbers past the end read as free.
    size_t byte = size_t(number - 1) / 8;
    return byte < db.size() && (db[byte] >> ((number - 1) % 8) & 1);
}

std::u16string Decimal(int n)
{
    std::u16string s;
    // A do-while so that 0 still yields "0".
    do {
        s.insert(s.begin(), char16_t(u'0' + n % 10));
        n /= 10;
    } while (n);
    return s;
}

}  // namespace

namespace comdb {

std::vector<uint8_t> Read()
{
    RegKey key;
    RegValue v;
    if (!NT_SUCCESS(GetRegistry().Open(nullptr, kKey, &key)) || !NT_SUCCESS(GetRegistry().QueryValue(key, kValue, &v)))
        return {};
    return v.data;
}

// Numbers below 1 are never claimed.
bool IsClaimed(int number) { return number >= 1 && Bit(Read(), number); }

bool Claim(int number)
{
    if (number < 1 || number > kMaximumPorts) return false;
    std::vector<uint8_t> db = Read();
    // The database's size in numbers: its minimum, then whole steps of growth.
    int ports = std::max(kMinimumPorts, int(db.size() * 8));
    while (number > ports) ports = (ports / kGrowth + 1) * kGrowth;
    if (db.size() < size_t(ports / 8)) db.resize(size_t(ports / 8), 0);
    db[size_t(number - 1) / 8] |= uint8_t(1u << ((number - 1) % 8));
    RegKey key;
    // The whole database is written back, even when the bit was already set.
    if (!NT_SUCCESS(GetRegistry().CreatePath(kKey, &key))) return false;
    return NT_SUCCESS(GetRegistry().SetValue(key, kValue, REG_BINARY, db.data(), db.size()));
}

int ClaimNextFree()
{
    std::vector<uint8_t> db = Read();
    // The lowest clear number wins; 0 means none is free or the write failed.
    for (int n = 1; n <= kMaximumPorts; n++)
        if (!Bit(db, n)) return Claim(n) ? n : 0;
    return 0;
}

}  // namespace comdb

bool IsPortsClass(const std::u16string& classGuid)
{
    const std::u16string ports = kPortsClassGuid;
    // The length must match exactly, and only lowercase letters are folded before comparing.
    if (classGuid.size() != ports.size()) return false;
    for (size_t i = 0; i < ports.size(); i++) {
        char16_t c = classGuid[i] >= u'a' && classGuid[i] <= u'z' ? char16_t(classGuid[i] - 0x20) : classGuid[i];
        if (c != ports[i]) return false;
    }
    return true;
}

bool IsPort(const std::u16string& instancePath) { return IsPortsClass(TextValue(kEnumRoot + instancePath, u"ClassGUID")); }

int ComNumberOf(const std::u16string& portName)
{
    // "COM" and one to nine digits: the number is the value of the digits.
    if (portName.size() < 4 || portName.size() > 12) return 0;
    for (int i = 0; i < 3; i++)
        if ((portName[size_t(i)] & ~0x20) != u"COM"[i]) return 0;
    int n = 0;
    for (size_t i = 3; i < portName.size(); i++) {
        if (portName[i] < u'0' || portName[i] > u'9') return 0;
        n = n * 10 + (portName[i] - u'0');
    }
    return n;
}

std::u16string AssignPortName(const std::u16string& instancePath, std::string* error)
{
    std::u16string name = PortNameOf(instancePath);
    if (!name.empty()) {
        // Installed before: the device keeps its name, and a COM number stays claimed.
        if (int n = ComNumberOf(name)) comdb::Claim(n);
        return name;
    }
    int n = comdb::ClaimNextFree();
    if (!n) {
        if (error) *error = "the COM port database has no free number";
        return u"";
    }
    // E.g. number 3 gives "COM3", stored under Device Parameters so a later install finds it.
    name = u"COM" + Decimal(n);
    SetText(HardwareKeyPath(instancePath), u"PortName", name);
    return name;
}

void FinishPortInstall(const std::u16string& instancePath, const std::u16string& description,
                       const std::u16string& portName)
{
    // Written on the instance key itself, e.g. "Test device" and "COM3" give "Test device (COM3)".
    SetText(kEnumRoot + instancePath, u"FriendlyName", description + u" (" + portName + u")");
}

std::u16string PortNameOf(const std::u16string& instancePath) { return TextValue(HardwareKeyPath(instancePath), u"PortName"); }

}  // namespace kwsim::machine
