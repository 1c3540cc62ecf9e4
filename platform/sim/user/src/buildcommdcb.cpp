// BuildCommDCB(AndTimeouts): a device-control string in the mode command's two forms into
// a DCB (and timeouts).
//
//   "COM1: baud=1200 parity=N data=8 stop=1 to=on xon=off odsr=off octs=off dtr=on rts=hs idsr=off"
//   "COM1:1200,n,8,1[,x|,p]"
//
// The "COMn:" prefix is optional. Rates may be given by their first two digits (11, 15,
// 30, 60, 12, 24, 48, 96, 19). The new form changes only what it names; without a stop
// value it gives 110 baud two stop bits and other rates one. The old form also sets the
// flow control: none (DTR and RTS on), x (Xon/Xoff) or p (CTS/DSR with DTR and RTS
// handshake). A string with a fault changes nothing.
#include <optional>

#include "process.h"
#include "simwin/modetext.h"

namespace kwsim::user {

namespace {

// Folds only ASCII A to Z, and every other character passes unchanged, so key and value matches
// ignore case for ASCII letters alone.
char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c; }

std::u16string LowerText(std::u16string s)
{
    for (auto& c : s) c = Lower(c);
    return s;
}

// Strips spaces only, not tabs. An empty or all-space text gives an empty string, because
// otherwise npos would be fed to substr.
std::u16string Trim(const std::u16string& s)
{
    size_t a = s.find_first_not_of(u' '), b = s.find_last_not_of(u' ');
    return a == std::u16string::npos ? u"" : s.substr(a, b - a + 1);
}

// After the optional "COMn:" prefix (n from 1, then ':' or a space), or nullopt.
std::optional<std::u16string> Body(const std::u16string& text)
{
    const std::u16string lower = LowerText(text);
    // Text that does not start with a case-blind "com" is the body as it stands, but a leading
    // space is refused: " 9600,n,8,1" fails while "9600,n,8,1" passes.
    if (lower.compare(0, 3, u"com") != 0) {
        if (!text.empty() && text[0] == u' ') return std::nullopt;
        return text;
    }
    size_t i = 3;
    // The port number must start with 1 to 9, so "COM0:" and a bare "COM" both fail.
    if (i >= text.size() || text[i] < u'1' || text[i] > u'9') return std::nullopt;
    while (i < text.size() && text[i] >= u'0' && text[i] <= u'9') i++;
    // A name with nothing after it, such as "COM12", gives an empty body, which NewForm accepts as
    // changing nothing.
    if (i >= text.size()) return std::u16string();
    // Spaces and one optional colon may then follow, so "COM1 : baud=9600" is accepted but "COM1x"
    // is not.
    if (text[i] != u':' && text[i] != u' ') return std::nullopt;
    while (i < text.size() && text[i] == u' ') i++;
    if (i < text.size() && text[i] == u':') i++;
    return Trim(text.substr(i));
}

std::optional<DWORD> Baud(const std::u16string& v)
{
    // At most nine digits keep the value below 1,000,000,000, so the sum below cannot overflow a
    // DWORD.
    if (v.empty() || v.size() > 9) return std::nullopt;
    DWORD rate = 0;
    for (char16_t c : v) {
        if (c < u'0' || c > u'9') return std::nullopt;
        rate = rate * 10 + DWORD(c - u'0');
    }
    // Two-digit abbreviations are expanded and every other number stays as written: "96" and
    // "9600" both give 9600, and "19" gives 19200.
    switch (rate) {
    case 11: return 110;
    case 15: return 150;
    case 30: return 300;
    case 60: return 600;
    case 12: return 1200;
    case 24: return 2400;
    case 48: return 4800;
    case 96: return 9600;
    case 19: return 19200;
    default: return rate;
    }
}

std::optional<BYTE> ParityOf(const std::u16string& v)
{
    static const std::u16string letters = u"noems";
    // The position of the letter in "noems" is the parity value, so "E" lowers to 'e' at position
    // 2.
    if (v.size() != 1 || letters.find(Lower(v[0])) == std::u16string::npos) return std::nullopt;
    return BYTE(letters.find(Lower(v[0])));  // NOPARITY, ODDPARITY, EVENPARITY, MARKPARITY, SPACEPARITY
}

std::optional<BYTE> DataBits(const std::u16string& v)
{
    if (v.size() != 1 || v[0] < u'5' || v[0] > u'8') return std::nullopt;
    return BYTE(v[0] - u'0');
}

std::optional<BYTE> StopBits(const std::u16string& v)
{
    if (v == u"1") return BYTE(ONESTOPBIT);
    if (v == u"1.5") return BYTE(ONE5STOPBITS);
    if (v == u"2") return BYTE(TWOSTOPBITS);
    return std::nullopt;
}

std::optional<bool> OnOff(const std::u16string& v)
{
    if (LowerText(v) == u"on") return true;
    if (LowerText(v) == u"off") return false;
    return std::nullopt;
}

bool OldForm(const std::u16string& body, DCB& dcb)
{
    std::vector<std::u16string> fields;
    // Splits at each comma. A trailing comma makes an empty last field, so "9600,n,8,1," gives
    // five fields and passes as having no flow letter.
    for (size_t start = 0;;) {
        size_t comma = body.find(u',', start);
        fields.push_back(Trim(body.substr(start, comma - start)));
        if (comma == std::u16string::npos) break;
        start = comma + 1;
    }
    if (fields.size() < 4 || fields.size() > 5) return false;
    auto baud = Baud(fields[0]);
    auto parity = ParityOf(fields[1]);
    auto data = DataBits(fields[2]);
    auto stop = StopBits(fields[3]);
    // Every field is checked before the first write, so a bad field leaves dcb as it was.
    if (!baud || !parity || !data || !stop) return false;
    const std::u16string flow = fields.size() == 5 ? LowerText(fields[4]) : u"";
    if (!flow.empty() && flow != u"x" && flow != u"p") return false;
    dcb.BaudRate = *baud;
    dcb.Parity = *parity;
    dcb.ByteSize = *data;
    dcb.StopBits = *stop;
    // Without a flow letter both are false: no Xon/Xoff, no CTS/DSR watch, and DTR and RTS simply
    // on.
    const bool xon = flow == u"x", hardware = flow == u"p";
    dcb.fInX = dcb.fOutX = xon;
    dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = hardware;
    dcb.fDtrControl = hardware ? DTR_CONTROL_HANDSHAKE : DTR_CONTROL_ENABLE;
    dcb.fRtsControl = hardware ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    return true;
}

bool NewForm(const std::u16string& body, DCB& dcb, COMMTIMEOUTS& timeouts)
{
    bool stopGiven = false, baudGiven = false;
    // Tokens are split at runs of spaces, and each must be key=value with no space around '=', so
    // "baud = 9600" fails.
    for (size_t start = 0; start < body.size();) {
        if (body[start] == u' ') {
            start++;
            continue;
        }
        size_t end = body.find(u' ', start);
        if (end == std::u16string::npos) end = body.size();
        const std::u16string token = body.substr(start, end - start);
        start = end;
        const size_t eq = token.find(u'=');
        if (eq == std::u16string::npos) return false;
        const std::u16string key = LowerText(token.substr(0, eq)), value = token.substr(eq + 1);
        const std::u16string lower = LowerText(value);
        if (key == u"baud") {
            auto v = Baud(value);
            if (!v) return false;
            dcb.BaudRate = *v;
            baudGiven = true;
        } else if (key == u"parity") {
            auto v = ParityOf(value);
            if (!v) return false;
            dcb.Parity = *v;
        } else if (key == u"data") {
            auto v = DataBits(value);
            if (!v) return false;
            dcb.ByteSize = *v;
        } else if (key == u"stop") {
            auto v = StopBits(value);
            if (!v) return false;
            dcb.StopBits = *v;
            stopGiven = true;
        } else if (key == u"dtr") {
            if (lower == u"on") dcb.fDtrControl = DTR_CONTROL_ENABLE;
            else if (lower == u"off") dcb.fDtrControl = DTR_CONTROL_DISABLE;
            else if (lower == u"hs") dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
            else return false;
        } else if (key == u"rts") {
            if (lower == u"on") dcb.fRtsControl = RTS_CONTROL_ENABLE;
            else if (lower == u"off") dcb.fRtsControl = RTS_CONTROL_DISABLE;
            else if (lower == u"hs") dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
            else if (lower == u"tg") dcb.fRtsControl = RTS_CONTROL_TOGGLE;
            else return false;
        } else {
            auto on = OnOff(value);
            if (!on) return false;
            if (key == u"xon") dcb.fInX = dcb.fOutX = *on;
            else if (key == u"odsr") dcb.fOutxDsrFlow = *on;
            else if (key == u"octs") dcb.fOutxCtsFlow = *on;
            else if (key == u"idsr") dcb.fDsrSensitivity = *on;
            else if (key == u"to") timeouts = COMMTIMEOUTS{0, 0, 0, 0, DWORD(*on ? 60000 : 0)};
            else return false;
        }
    }
    // This is checked after the loop, so token order does not matter: "baud=11" alone becomes 110
    // with two stop bits, while "stop=1 baud=110" keeps one.
    if (baudGiven && !stopGiven) dcb.StopBits = dcb.BaudRate == 110 ? TWOSTOPBITS : ONESTOPBIT;
    return true;
}

BOOL Build(const std::u16string& text, LPDCB lpDCB, LPCOMMTIMEOUTS lpTimeouts)
{
    // A null DCB and any parse fault both report ERROR_INVALID_PARAMETER; ParseModeText itself
    // sets no last error.
    if (!lpDCB || !ParseModeText(text, lpDCB, lpTimeouts)) return Fail(ERROR_INVALID_PARAMETER);
    return TRUE;
}

}  // namespace

bool ParseModeText(const std::u16string& text, DCB* dcb, COMMTIMEOUTS* timeouts)
{
    if (!dcb) return false;
    // Works on copies and commits only at the end. So "baud=9600 parity=q", which fails after the
    // rate was already set, leaves the caller's DCB and timeouts untouched.
    DCB d = *dcb;
    // With null timeouts, t is a zeroed scratch copy: "to=on" still parses, but its result is
    // dropped.
    COMMTIMEOUTS t{};
    if (timeouts) t = *timeouts;
    std::optional<std::u16string> body = Body(text);
    // Any comma picks the old form, so "baud=9600,n" is split into two fields and fails.
    bool ok = body && (body->find(u',') != std::u16string::npos ? OldForm(*body, d) : NewForm(*body, d, t));
    if (!ok) return false;
    *dcb = d;
    if (timeouts) *timeouts = t;
    return true;
}

bool ParseModeText(const char* text, DCB* dcb, COMMTIMEOUTS* timeouts)
{
    return text && ParseModeText(Widen(text), dcb, timeouts);
}

}  // namespace kwsim::user

using namespace kwsim;
using namespace kwsim::user;

extern "C" {

BOOL WINAPI BuildCommDCBAndTimeoutsW(LPCWSTR lpDef, LPDCB lpDCB, LPCOMMTIMEOUTS lpCommTimeouts)
{
    // This is checked here because building a std::u16string from a null pointer is undefined.
    if (!lpDef) return Fail(ERROR_INVALID_PARAMETER);
    return Build(lpDef, lpDCB, lpCommTimeouts);
}

BOOL WINAPI BuildCommDCBAndTimeoutsA(LPCSTR lpDef, LPDCB lpDCB, LPCOMMTIMEOUTS lpCommTimeouts)
{
    if (!lpDef) return Fail(ERROR_INVALID_PARAMETER);
    return Build(Widen(lpDef), lpDCB, lpCommTimeouts);
}

// The plain forms pass null timeouts, so a "to=" setting is checked but not stored.
BOOL WINAPI BuildCommDCBW(LPCWSTR lpDef, LPDCB lpDCB) { return BuildCommDCBAndTimeoutsW(lpDef, lpDCB, nullptr); }
BOOL WINAPI BuildCommDCBA(LPCSTR lpDef, LPDCB lpDCB) { return BuildCommDCBAndTimeoutsA(lpDef, lpDCB, nullptr); }

}  // extern "C"
