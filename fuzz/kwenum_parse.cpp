// The serial device enumerator's parsers on whatever a device on the line sent: the Plug
// and Play identification string and the legacy mouse announcement. The bytes come from
// outside the PC, so any of them must leave the identity's strings terminated within
// their fields, the ID lists well-formed multi-strings, and an accepted identity
// well-formed (a device ID, a revision "n.nn", a serial number of 8 hex digits or none).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kwenumparse.h"

namespace {

void Check(bool condition)
{
    if (!condition) abort();
}

// The string ends inside its field.
size_t Terminated(const char* s, size_t room)
{
    const void* nul = memchr(s, 0, room);
    Check(nul != nullptr);
    return size_t(static_cast<const char*>(nul) - s);
}

// A multi-string list: entries end with a zero, the list with one more, all inside the
// field; returns the number of entries.
size_t MultiTerminated(const char* list, size_t room)
{
    size_t at = 0, count = 0;
    while (true) {
        Check(at < room);
        if (!list[at]) return count;
        at += Terminated(list + at, room - at) + 1;
        count++;
    }
}

bool Hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

void CheckIdentity(const KwEnumIdentity& id, bool accepted, bool pnp)
{
    Terminated(id.deviceId, sizeof id.deviceId);
    Terminated(id.description, sizeof id.description);
    const size_t serial = Terminated(id.serialNumber, sizeof id.serialNumber);
    const size_t revision = Terminated(id.pnpRevision, sizeof id.pnpRevision);
    const size_t hardware = MultiTerminated(id.hardwareIds, sizeof id.hardwareIds);
    const size_t compatible = MultiTerminated(id.compatibleIds, sizeof id.compatibleIds);
    Check(KwEnumMultiCount(id.hardwareIds) == hardware);
    Check(KwEnumMultiCount(id.compatibleIds) == compatible);
    if (!accepted) return;
    Check(id.deviceId[0] != 0);
    Check(hardware >= 1);
    if (pnp) {
        Check(strncmp(id.deviceId, "SERENUM\\", 8) == 0);
        // The device ID is the first hardware ID.
        Check(strcmp(id.deviceId, id.hardwareIds) == 0);
        Check(serial == 0 || serial == 8);
        for (size_t i = 0; i < serial; i++) Check(Hex(id.serialNumber[i]));
        // "n.nn": the revision is two 6-bit values, at most 40.95.
        Check(revision >= 4 && revision <= 5 && id.pnpRevision[revision - 3] == '.');
        if (id.mouse) {
            bool serialMouse = false;
            for (const char* p = id.compatibleIds; *p; p += strlen(p) + 1) serialMouse |= strcmp(p, "SERIAL_MOUSE") == 0;
            Check(serialMouse);
        }
    } else {
        Check(id.mouse);
        Check(strncmp(id.deviceId, "Serenum\\", 8) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The driver reads at most KWENUM_MAX_READ bytes; longer inputs check that the parsers
    // themselves stop there.
    const ULONG length = ULONG(size > 4 * KWENUM_MAX_READ ? 4 * KWENUM_MAX_READ : size);
    // An exact copy, so reading one byte beyond the length is caught.
    std::vector<UCHAR> bytes(data, data + length);
    KwEnumIdentity id, again;

    memset(&id, 0xA5, sizeof id);
    bool ok = KwEnumParsePnpId(bytes.data(), length, &id);
    CheckIdentity(id, ok, true);
    if (ok) KwEnumIdsAreValid(&id);
    // The same bytes give the same identity; bytes beyond the 256 read change nothing.
    memset(&again, 0x5A, sizeof again);
    Check(KwEnumParsePnpId(bytes.data(), length, &again) == ok);
    Check(memcmp(&id, &again, sizeof id) == 0);
    if (length > KWENUM_MAX_READ) {
        Check(KwEnumParsePnpId(bytes.data(), KWENUM_MAX_READ, &again) == ok);
        Check(memcmp(&id, &again, sizeof id) == 0);
    }

    memset(&id, 0xA5, sizeof id);
    ok = KwEnumParseMouse(bytes.data(), length, &id);
    CheckIdentity(id, ok, false);
    if (ok) Check(KwEnumIdsAreValid(&id));
    return 0;
}
