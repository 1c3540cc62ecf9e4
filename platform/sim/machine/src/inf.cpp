// The INF reader and the installation it drives (simmachine/inf.h).
#include "simmachine/inf.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "simkernel/pnp.h"
#include "simkernel/registry.h"

namespace kwsim::machine {

namespace {

// AddReg lines with the root HKLM use this path without its final backslash, so that a subkey is
// joined with a single "\\".
constexpr char16_t kMachineRoot[] = u"\\Registry\\Machine\\";
// The instance keys of devices lie below this root; the instance path is appended as it is, so
// "USB\\VID_x&PID_y\\n" becomes its instance key.
constexpr char16_t kEnumRoot[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\";
// The class driver key named by InstallDevice, "{class guid}\\nnnn", is appended here both to
// write the setup values and as HKR for the install section's AddReg.
constexpr char16_t kClassRoot[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\";
constexpr char16_t kServicesRoot[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";

// AddReg flags (the low word's bit 0 and the high word give the type).
constexpr uint32_t kFlagNoClobber = 0x2;
// The value named in the line is removed, and nothing is written even when data fields follow.
constexpr uint32_t kFlagDelete = 0x4;
// The key is created and nothing else happens, whatever the line's value fields hold.
constexpr uint32_t kFlagKeyOnly = 0x10;
// Only bit 0 and the high word select the type, so other flag bits never change it: 0x00010003
// (DWORD with no-clobber) masks to 0x10001, while its 0x2 is tested on its own.
constexpr uint32_t kTypeMask = 0xFFFF0001;
constexpr uint32_t kTypeSz = 0x0;
constexpr uint32_t kTypeBinary = 0x1;
constexpr uint32_t kTypeMultiSz = 0x10000;
constexpr uint32_t kTypeExpandSz = 0x20000;
constexpr uint32_t kTypeDword = 0x10001;
constexpr uint32_t kTypeNone = 0x20001;
constexpr uint32_t kAssociatedService = 0x2;  // SPSVCINST_ASSOCSERVICE

// Only ASCII letters change case; section names, keys and IDs compare through this, which makes
// them case-insensitive.
std::string Upper(std::string s)
{
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

// A character at 0x80 or above becomes '?' before upper-casing, so two IDs compare equal when
// their ASCII characters agree and their other characters stand in the same places.
std::string Upper16(const std::u16string& s)
{
    std::string out;
    for (char16_t c : s) out += c < 0x80 ? char(c) : '?';
    return Upper(out);
}

// Lead bytes choose the sequence length and their payload bits; for example C3 A9 gives 0x03, then
// (0x03 << 6) | 0x29 = 0xE9. A code point above 0xFFFF becomes a surrogate pair: U+1F600 gives
// 0xF600 after the subtraction, then 0xD83D and 0xDE00.
std::u16string Wide(const std::string& s)
{
    // The files are ASCII or UTF-8; multi-byte sequences are decoded to UTF-16.
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = (unsigned char)s[i];
        uint32_t cp = c;
        size_t n = 1;
        if (c >= 0xF0) n = 4, cp = c & 0x07;
        else if (c >= 0xE0) n = 3, cp = c & 0x0F;
        else if (c >= 0xC0) n = 2, cp = c & 0x1F;
        // A sequence cut short by the end of the text uses only the bytes present; i then passes
        // the size and the loop ends.
        for (size_t k = 1; k < n && i + k < s.size(); k++) cp = (cp << 6) | ((unsigned char)s[i + k] & 0x3F);
        i += n;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += char16_t(0xD800 + (cp >> 10));
            out += char16_t(0xDC00 + (cp & 0x3FF));
        } else {
            out += char16_t(cp);
        }
    }
    return out;
}

// A string of blanks only, or an empty one, gives "".
std::string Trim(const std::string& s)
{
    size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

// A field as written: its text without the quotes, and where quoting ended so that only
// unquoted blanks around it are trimmed.
struct RawLine {
    std::string key;
    // Tells "key=" (an empty key before '=') apart from a line without '='; the [Strings] table
    // and the empty-field rule of SplitLine both depend on it.
    bool hasKey = false;
    std::vector<std::string> fields;
    int number = 0;
};

// Splits one logical line (comments already gone) into key and fields.
bool SplitLine(const std::string& text, RawLine* line, std::string* error)
{
    std::vector<std::string> parts;
    std::string cur;
    // Quoted text, and any text before a quote, must survive trimming: for `"a "  ,b` the field
    // grows to "a   " with keep 2, and finish cuts it to "a ", not "a".
    size_t keep = 0;  // length of `cur` that trailing-blank trimming must not cut into
    bool quoted = false, any = false, sawEquals = false;
    // Ends the current field: trailing blanks go, down to the length protected by keep. Resetting
    // any makes the next field skip its leading blanks.
    auto finish = [&] {
        size_t end = cur.find_last_not_of(" \t");
        size_t len = end == std::string::npos ? 0 : end + 1;
        if (len < keep) len = keep;
        parts.push_back(cur.substr(0, len));
        cur.clear();
        keep = 0;
        any = false;
    };
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (quoted) {
            if (c == '"') {
                // Inside quotes a doubled quote is one literal quote and quoting goes on, so `"say
                // ""hi"""` reads as say "hi".
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    cur += '"';
                    i++;
                } else {
                    quoted = false;
                }
                // A closing quote protects everything read so far, including blanks just before
                // it.
                keep = cur.size();
            } else {
                cur += c;
                keep = cur.size();
            }
            continue;
        }
        // An opening quote also protects what precedes it: in `ab "c"` the blank after ab is kept,
        // giving "ab c".
        if (c == '"') {
            quoted = true;
            any = true;
            keep = cur.size();
        } else if (c == '=' && !sawEquals && parts.empty()) {
            finish();
            // finish has trimmed the key's trailing blanks, and its leading blanks were skipped,
            // so "  Name  = x" gives the key "Name".
            line->key = parts.back();
            line->hasKey = true;
            parts.clear();
            sawEquals = true;
        } else if (c == ',') {
            finish();
        } else if ((c == ' ' || c == '\t') && !any) {
            // blanks before a field
        } else {
            cur += c;
            any = true;
        }
    }
    // The quote was still open at the end of the logical line, including any continued lines.
    if (quoted) {
        *error = "line " + std::to_string(line->number) + ": unterminated quote";
        return false;
    }
    finish();
    // "key=" with nothing after it yields no fields instead of one empty field, whereas "a," still
    // yields "a" and "".
    if (parts.size() == 1 && parts[0].empty() && line->hasKey) parts.clear();
    line->fields = std::move(parts);
    return true;
}

// Directory IDs the files use in paths (ServiceBinary).
const char* DirId(long id)
{
    // Used only by Substitute, and only for a %n% that [Strings] does not define; %12%\\kw.sys,
    // for example, becomes \\SystemRoot\\System32\\drivers\\kw.sys.
    switch (id) {
    case 10: return "\\SystemRoot";
    case 11: return "\\SystemRoot\\System32";
    case 12: return "\\SystemRoot\\System32\\drivers";
    default: return nullptr;
    }
}

bool Substitute(const std::string& in, const std::map<std::string, std::string>& strings, int number, std::string* out,
                std::string* error)
{
    out->clear();
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] != '%') {
            *out += in[i];
            continue;
        }
        // The name runs to the next '%'; a lone '%' with no partner fails the whole parse.
        size_t end = in.find('%', i + 1);
        if (end == std::string::npos) {
            *error = "line " + std::to_string(number) + ": '%' without its closing '%'";
            return false;
        }
        std::string name = in.substr(i + 1, end - i - 1);
        i = end;
        // "%%" has an empty name and becomes a single percent sign.
        if (name.empty()) {
            *out += '%';
            continue;
        }
        // [Strings] keys are stored upper-cased by Parse, so %devdesc% and %DevDesc% find the same
        // entry.
        auto it = strings.find(Upper(name));
        if (it != strings.end()) {
            *out += it->second;
            continue;
        }
        char* stop = nullptr;
        long id = std::strtol(name.c_str(), &stop, 10);
        // Only a name made entirely of decimal digits counts as a directory ID; "12x" stops early
        // and falls through to the error.
        if (stop && *stop == 0 && DirId(id)) {
            *out += DirId(id);
            continue;
        }
        *error = "line " + std::to_string(number) + ": string %" + name + "% is not defined";
        return false;
    }
    return true;
}

// An empty or blank field reads as 0, so an AddReg line without flags writes REG_SZ and
// overwrites. "0x" followed by digits is hexadecimal ("0x00010001" gives 65537); anything else
// must be decimal.
bool ParseNumber(const std::string& s, uint32_t* value)
{
    std::string t = Trim(s);
    if (t.empty()) {
        *value = 0;
        return true;
    }
    char* stop = nullptr;
    unsigned long v = (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) ? std::strtoul(t.c_str() + 2, &stop, 16)
                                                                                     : std::strtoul(t.c_str(), &stop, 10);
    // Any character left after the digits rejects the text, and *value is then left unchanged.
    if (!stop || *stop != 0) return false;
    *value = uint32_t(v);
    return true;
}

// Collects the non-empty fields of every line with this key, in file order: "AddReg = a, b"
// followed by "AddReg = c" gives a, b, c.
std::vector<std::string> Lists(const Inf& inf, const std::string& section, const std::string& key)
{
    std::vector<std::string> out;
    for (const InfLine& l : inf.Section(section))
        if (Upper(l.key) == Upper(key))
            for (auto& f : l.fields)
                if (!f.empty()) out.push_back(f);
    return out;
}

// Every registry access in this file goes through the one registry from GetRegistry.
Registry& R() { return GetRegistry(); }

// One AddReg section, HKR being `relativeRoot`. With `filtersRoot`, an HKR value
// "UpperFilters" or "LowerFilters" (no subkey) goes there instead: a hardware section's
// filters are properties of the device instance, which Windows' installer keeps in the
// instance key, where Plug and Play reads them when it builds the stack.
bool ApplyAddReg(const Inf& inf, const std::string& section, const std::u16string& relativeRoot, std::string* error,
                 const std::u16string& filtersRoot = u"")
{
    if (!inf.HasSection(section)) {
        *error = "AddReg section [" + section + "] is missing";
        return false;
    }
    // The fields are root, subkey, value name, flags, then data from field 4 on.
    for (const InfLine& l : inf.Section(section)) {
        std::vector<std::string> f = l.fields;
        if (!l.key.empty()) f.insert(f.begin(), l.key + "=");  // not expected in AddReg
        // A missing field reads as "", which ParseNumber turns into flags 0.
        auto at = [&](size_t i) { return i < f.size() ? f[i] : std::string(); };
        std::string where = "[" + section + "] line " + std::to_string(l.number);
        std::string root = Upper(at(0));
        std::u16string base;
        if (root == "HKR") base = relativeRoot;
        else if (root == "HKLM") base = std::u16string(kMachineRoot).substr(0, std::u16string(kMachineRoot).size() - 1);
        else {
            *error = where + ": registry root '" + at(0) + "' is not supported";
            return false;
        }
        const std::string valueName = Upper(at(2));
        // The redirect applies only to HKR with no subkey; "HKR,Sub,UpperFilters" is still written
        // below relativeRoot.
        if (root == "HKR" && !filtersRoot.empty() && at(1).empty() &&
            (valueName == "UPPERFILTERS" || valueName == "LOWERFILTERS"))
            base = filtersRoot;
        std::u16string path = base;
        if (!at(1).empty()) path += u"\\" + Wide(at(1));
        uint32_t flags = 0;
        if (!ParseNumber(at(3), &flags)) {
            *error = where + ": flags '" + at(3) + "' are not a number";
            return false;
        }
        RegKey key;
        // The key is created before the flags are looked at, so even delete and key-only lines
        // leave it in place.
        if (!NT_SUCCESS(R().CreatePath(path, &key))) {
            *error = where + ": cannot create " + Upper16(path);
            return false;
        }
        if (flags & kFlagKeyOnly) continue;
        std::u16string name = Wide(at(2));
        if (flags & kFlagDelete) {
            R().DeleteValue(key, name);
            continue;
        }
        // A line with only a root and a subkey creates the key and writes no value.
        if (f.size() < 3) continue;  // only the key
        if (flags & kFlagNoClobber) {
            RegValue old;
            // With no-clobber, any existing value of that name, of whatever type, is left as it
            // is.
            if (NT_SUCCESS(R().QueryValue(key, name, &old))) continue;
        }
        uint32_t type = flags & kTypeMask;
        std::vector<uint8_t> data;
        ULONG regType;
        // Each string goes in as UTF-16 with its terminator, (size + 1) * 2 bytes.
        auto putText = [&](const std::string& s) {
            std::u16string w = Wide(s);
            const uint8_t* p = reinterpret_cast<const uint8_t*>(w.c_str());
            data.insert(data.end(), p, p + (w.size() + 1) * 2);
        };
        if (type == kTypeDword) {
            regType = REG_DWORD;
            uint32_t v;
            if (!ParseNumber(at(4), &v)) {
                *error = where + ": '" + at(4) + "' is not a number";
                return false;
            }
            // The four bytes of v are copied as they lie in memory.
            data.assign(reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 4);
        } else if (type == kTypeSz || type == kTypeExpandSz) {
            regType = type == kTypeSz ? REG_SZ : REG_EXPAND_SZ;
            // Only field 4 is written; further fields on an SZ line are ignored.
            putText(at(4));
        } else if (type == kTypeMultiSz) {
            regType = REG_MULTI_SZ;
            // Each string keeps its terminator and one more null ends the list: "a","b" gives
            // a\\0b\\0\\0.
            for (size_t i = 4; i < f.size(); i++) putText(f[i]);
            data.push_back(0), data.push_back(0);
        } else if (type == kTypeBinary || type == kTypeNone) {
            regType = type == kTypeBinary ? REG_BINARY : REG_NONE;
            // Each field is one hexadecimal byte ("0A" is 10, "100" is rejected). With no data
            // fields the value is written empty.
            for (size_t i = 4; i < f.size(); i++) {
                std::string byte = Trim(f[i]);
                char* stop = nullptr;
                unsigned long b = std::strtoul(byte.c_str(), &stop, 16);
                if (!stop || *stop || b > 0xFF) {
                    *error = where + ": '" + f[i] + "' is not a byte";
                    return false;
                }
                data.push_back(uint8_t(b));
            }
        } else {
            *error = where + ": value type flags " + at(3) + " are not supported";
            return false;
        }
        R().SetValue(key, name, regType, data.data(), data.size());
    }
    return true;
}

// Stops at the first AddReg section that fails, and the writes of the sections before it stay in
// the registry.
bool ApplyAddRegs(const Inf& inf, const std::string& section, const std::u16string& root, std::string* error,
                  const std::u16string& filtersRoot = u"")
{
    for (const std::string& s : Lists(inf, section, "AddReg"))
        if (!ApplyAddReg(inf, s, root, error, filtersRoot)) return false;
    return true;
}

bool InstallService(const Inf& inf, const std::string& name, const std::string& section, std::string* error)
{
    if (!inf.HasSection(section)) {
        *error = "service-install section [" + section + "] is missing";
        return false;
    }
    std::u16string path = kServicesRoot + Wide(name);
    RegKey key;
    R().CreatePath(path, &key);
    // All three must be present and numeric before ImagePath is written; a failure leaves the
    // values already set in the service key.
    for (const char* v : {"ServiceType", "StartType", "ErrorControl"}) {
        std::string text = inf.Value(section, v);
        uint32_t n;
        if (text.empty() || !ParseNumber(text, &n)) {
            *error = "[" + section + "]: " + v + " is missing or not a number";
            return false;
        }
        // The first two letters tell the names apart: "Se" is ServiceType, which becomes Type; any
        // other 'S' is StartType, which becomes Start.
        const char16_t* reg = v[0] == 'S' && v[1] == 'e' ? u"Type" : v[0] == 'S' ? u"Start" : u"ErrorControl";
        R().SetValue(key, reg, REG_DWORD, &n, 4);
    }
    std::string binary = inf.Value(section, "ServiceBinary");
    if (binary.empty()) {
        *error = "[" + section + "]: ServiceBinary is missing";
        return false;
    }
    std::u16string image = Wide(binary);
    // ServiceBinary has already been substituted, so a %12% in it holds the directory path by now.
    R().SetValue(key, u"ImagePath", REG_EXPAND_SZ, image.c_str(), (image.size() + 1) * 2);
    std::string group = inf.Value(section, "LoadOrderGroup");
    if (!group.empty()) {
        std::u16string g = Wide(group);
        R().SetValue(key, u"Group", REG_SZ, g.c_str(), (g.size() + 1) * 2);
    }
    std::string display = inf.Value(section, "DisplayName");
    if (!display.empty()) {
        std::u16string d = Wide(display);
        R().SetValue(key, u"DisplayName", REG_SZ, d.c_str(), (d.size() + 1) * 2);
    }
    // The service-install section's AddReg runs with HKR set to the service key.
    return ApplyAddRegs(inf, section, path, error);
}

// Section returns a reference to this when a section is missing, so callers can loop over the
// result without a check.
const std::vector<InfLine> kNoLines;

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in hexadecimal digits: the class's key is named
// after it.
bool IsGuid(const std::string& s)
{
    // 38 characters, including the braces; the dashes sit at offsets 9, 14, 19 and 24, as in
    // {4D36E978-E325-11CE-BFC1-08002BE10318}.
    if (s.size() != 38 || s.front() != '{' || s.back() != '}') return false;
    for (size_t i = 1; i < 37; i++) {
        const char c = s[i];
        if (i == 9 || i == 14 || i == 19 || i == 24) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::u16string InfText(const std::string& text) { return Wide(text); }

bool Inf::Parse(const std::string& text, std::string* error)
{
    // Parsing again replaces every section. fileName_ is not touched here and stays as Load set
    // it.
    sections_.clear();
    // All lines are collected before any substitution, so [Strings] may come after the lines that
    // use it.
    std::vector<std::pair<std::string, RawLine>> raw;  // section (upper) and line
    std::string section;
    std::istringstream in(text);
    std::string physical, logical;
    int number = 0, start = 0;
    bool sawSection = false;
    while (std::getline(in, physical)) {
        number++;
        // A continued line reports the number of its first physical line in messages.
        if (logical.empty()) start = number;
        // The comment ends the line, outside quotes.
        bool quoted = false;
        size_t cut = physical.size();
        for (size_t i = 0; i < physical.size(); i++) {
            // A doubled quote toggles twice, so a ';' after it is still judged correctly as inside
            // or outside quotes.
            if (physical[i] == '"') quoted = !quoted;
            else if (physical[i] == ';' && !quoted) {
                cut = i;
                break;
            }
        }
        std::string part = physical.substr(0, cut);
        std::string trimmed = Trim(part);
        // The continued part is kept without its backslash and without its own surrounding blanks.
        if (!trimmed.empty() && trimmed.back() == '\\') {
            logical += trimmed.substr(0, trimmed.size() - 1);
            continue;
        }
        logical += part;
        std::string t = Trim(logical);
        logical.clear();
        if (t.empty()) continue;
        // Any text after the ']' is ignored.
        if (t[0] == '[') {
            size_t close = t.find(']');
            if (close == std::string::npos) {
                *error = "line " + std::to_string(start) + ": section header without ']'";
                return false;
            }
            section = Upper(Trim(t.substr(1, close - 1)));
            // Creates the section even when it has no lines, so HasSection reports an empty
            // section as present.
            sections_[section];
            sawSection = true;
            continue;
        }
        if (!sawSection) {
            *error = "line " + std::to_string(start) + ": text before the first section";
            return false;
        }
        RawLine l;
        l.number = start;
        if (!SplitLine(t, &l, error)) return false;
        raw.push_back({section, std::move(l)});
    }
    // [Strings] first, unsubstituted, so that every other line can use them.
    std::map<std::string, std::string> strings;
    for (auto& [sec, l] : raw)
        if (sec == "STRINGS" && l.hasKey) strings[Upper(l.key)] = l.fields.empty() ? "" : l.fields[0];
    for (auto& [sec, l] : raw) {
        InfLine line;
        line.number = l.number;
        // [Strings] lines are stored exactly as written, with no substitution.
        if (sec == "STRINGS") {
            line.key = l.key;
            line.fields = l.fields;
        } else {
            // Keys are substituted too, so the model line "%DevDesc% = Inst, ..." gets its
            // description from [Strings].
            if (!Substitute(l.key, strings, l.number, &line.key, error)) return false;
            for (auto& f : l.fields) {
                std::string s;
                if (!Substitute(f, strings, l.number, &s, error)) return false;
                line.fields.push_back(s);
            }
        }
        sections_[sec].push_back(std::move(line));
    }
    // Parsing also fails without [Version], after all sections have been filled.
    if (!HasSection("Version")) {
        *error = "no [Version] section";
        return false;
    }
    return true;
}

bool Inf::Load(const std::string& path, std::string* error)
{
    // Read in binary mode, so '\\r' reaches Parse; Trim removes it from each line.
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        *error = "cannot open " + path;
        return false;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    size_t slash = path.find_last_of('/');
    // Only the part after the last '/' is kept; it becomes the InfPath written to the driver key.
    fileName_ = slash == std::string::npos ? path : path.substr(slash + 1);
    return Parse(ss.str(), error);
}

bool Inf::HasSection(const std::string& name) const { return sections_.count(Upper(name)) != 0; }

const std::vector<InfLine>& Inf::Section(const std::string& name) const
{
    auto it = sections_.find(Upper(name));
    return it == sections_.end() ? kNoLines : it->second;
}

std::string Inf::Value(const std::string& section, const std::string& key) const
{
    // Only the first line with the key counts; later duplicates are ignored.
    for (const InfLine& l : Section(section))
        if (Upper(l.key) == Upper(key)) return l.fields.empty() ? "" : l.fields[0];
    return "";
}

std::vector<std::string> Inf::ModelsSections() const
{
    std::vector<std::string> out;
    const std::string platform = Upper(kPlatform);
    for (const InfLine& l : Section("Manufacturer")) {
        // A manufacturer line whose first field is empty names no models section and is skipped.
        if (l.fields.empty() || l.fields[0].empty()) continue;
        const std::string& base = l.fields[0];
        // An undecorated line such as "%Mfg% = Models" uses Models on every platform.
        if (l.fields.size() == 1) {
            out.push_back(base);
            continue;
        }
        // The most specific decoration for this platform; none: the manufacturer has no
        // models here.
        std::string chosen;
        // "Models, NTx86, NTamd64" chooses "Models.NTamd64", and "NTamd64.10.0" is also accepted.
        // "NT" or "NT.x" is only a fallback (the first one found) in case no NTamd64 decoration
        // appears; "Models, NTx86" yields nothing.
        for (size_t i = 1; i < l.fields.size(); i++) {
            std::string d = Upper(l.fields[i]);
            if (d == platform || d.rfind(platform + ".", 0) == 0) {
                chosen = l.fields[i];
                break;
            }
            if (chosen.empty() && (d == "NT" || d.rfind("NT.", 0) == 0)) chosen = l.fields[i];
        }
        // The decoration keeps its case from the file; lookups through Section ignore case anyway.
        if (!chosen.empty()) out.push_back(base + "." + chosen);
    }
    return out;
}

std::optional<InfMatch> Inf::Match(const std::vector<std::u16string>& hardwareIds,
                                   const std::vector<std::u16string>& compatibleIds) const
{
    std::vector<std::string> ids;
    for (auto& h : hardwareIds) ids.push_back(Upper16(h));
    // IDs before this index are hardware IDs, and the rest are compatible IDs.
    size_t compatible = ids.size();
    for (auto& c : compatibleIds) ids.push_back(Upper16(c));
    std::optional<InfMatch> best;
    for (const std::string& models : ModelsSections()) {
        for (const InfLine& l : Section(models)) {
            // A model line needs an install section (field 0) and at least one ID (fields 1 on).
            if (l.fields.size() < 2) continue;
            for (size_t f = 1; f < l.fields.size(); f++) {
                std::string id = Upper(l.fields[f]);
                for (size_t i = 0; i < ids.size(); i++) {
                    if (ids[i] != id) continue;
                    // The second hardware ID ranks 1; the first compatible ID ranks 0x1000, so any
                    // hardware ID beats any compatible one.
                    int rank = int(i < compatible ? i : 0x1000 + (i - compatible));
                    // A strictly better rank is required, so on a tie the earliest line wins, in
                    // models-section order and then line order.
                    if (!best || rank < best->rank) {
                        InfMatch m;
                        m.modelsSection = models;
                        m.description = l.key;
                        // The model's own spelling of the ID is kept; InstallFromInf lowercases it
                        // for MatchingDeviceId.
                        m.matchedId = l.fields[f];
                        m.rank = rank;
                        const std::string& install = l.fields[0];
                        // NTamd64 is preferred over NT, which is preferred over the plain name,
                        // each used only when that section exists in the file.
                        m.installSection = HasSection(install + "." + kPlatform) ? install + "." + kPlatform
                                           : HasSection(install + ".NT")        ? install + ".NT"
                                                                                : install;
                        best = m;
                    }
                }
            }
        }
    }
    return best;
}

InfInstallResult InstallFromInf(const Inf& inf, const InfMatch& match, const std::u16string& instancePath,
                                const std::vector<std::u16string>& hardwareIds,
                                const std::vector<std::u16string>& compatibleIds)
{
    InfInstallResult result;
    // The device's class key is named after the class GUID: a file without a proper one
    // installs nothing.
    if (!IsGuid(inf.ClassGuid())) {
        result.error = "[Version] ClassGUID '" + inf.ClassGuid() + "' is not a GUID";
        return result;
    }
    if (!inf.HasSection(match.installSection)) {
        result.error = "install section [" + match.installSection + "] is missing";
        return result;
    }
    // The services first: the instance key names the function driver's.
    std::string services = match.installSection + ".Services";
    // Every AddService line installs its service. A flags field that is not a number leaves the
    // flags at 0, and if several lines carry 0x2 the last one names the function driver.
    for (const InfLine& l : inf.Section(services)) {
        if (Upper(l.key) != "ADDSERVICE") continue;
        if (l.fields.size() < 3) {
            result.error = "[" + services + "] line " + std::to_string(l.number) + ": AddService needs name, flags, section";
            return result;
        }
        uint32_t flags = 0;
        ParseNumber(l.fields[1], &flags);
        if (!InstallService(inf, l.fields[0], l.fields[2], &result.error)) return result;
        if (flags & kAssociatedService) result.service = Wide(l.fields[0]);
    }
    std::string manufacturer;
    // The manufacturer is the key of the [Manufacturer] line whose models base is a prefix of the
    // chosen section, e.g. Models for "Models.NTamd64"; if several match, the last one wins.
    for (const InfLine& l : inf.Section("Manufacturer"))
        if (!l.fields.empty() && match.modelsSection.rfind(l.fields[0], 0) == 0) manufacturer = l.key;

    pnp::DeviceSetup setup;
    setup.instancePath = instancePath;
    setup.hardwareIds = hardwareIds;
    setup.compatibleIds = compatibleIds;
    setup.service = result.service;
    setup.classGuid = Wide(inf.ClassGuid());
    setup.className = Wide(inf.ClassName());
    setup.description = Wide(match.description);
    setup.manufacturer = Wide(manufacturer);
    // pnp::InstallDevice writes the instance key and returns the driver key name that the
    // following steps write into.
    result.driverKey = pnp::InstallDevice(setup);
    {
        // What setup keeps in the driver key about the choice it made.
        RegKey key;
        // The setup values are written only when the driver key can be opened; otherwise they are
        // skipped without an error.
        if (NT_SUCCESS(R().Open(nullptr, kClassRoot + result.driverKey, &key))) {
            std::string lower = match.matchedId;
            for (char& c : lower)
                if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
            for (auto [name, text] : {std::pair<const char16_t*, std::string>{u"InfPath", inf.FileName()},
                                      {u"InfSection", match.installSection},
                                      {u"MatchingDeviceId", lower}}) {
                std::u16string w = Wide(text);
                R().SetValue(key, name, REG_SZ, w.c_str(), (w.size() + 1) * 2);
            }
        }
    }
    // The install section's AddReg goes to the driver key; a failure returns with the services and
    // instance key already written.
    if (!ApplyAddRegs(inf, match.installSection, kClassRoot + result.driverKey, &result.error)) return result;
    std::string hw = match.installSection + ".HW";
    // The hardware section is named after the decorated install section, e.g. "Inst.NTamd64.HW",
    // and its filter values go to the instance key itself.
    if (inf.HasSection(hw) &&
        !ApplyAddRegs(inf, hw, kEnumRoot + instancePath + u"\\Device Parameters", &result.error, kEnumRoot + instancePath))
        return result;
    // result.error is still empty here, and driverKey and service are filled.
    return result;
}

}  // namespace kwsim::machine
