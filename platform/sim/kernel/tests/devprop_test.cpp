// Device properties and the device hardware key, as Plug and Play lends them to drivers.
#include <cstring>
#include <string>
#include <vector>

#include "simkernel/io.h"
#include "simkernel/registry.h"
#include "simtest.h"

namespace kwsim::test {
namespace {

// What a bus driver answers for one of its devices.
struct Identity {
    // The device ID and the instance ID together form the instance path that the hardware-key test
    // expects.
    std::u16string deviceId = u"KWBUS\\VID_1209&PID_6011&MI_01";
    std::u16string instanceId = u"7&1A2B3C4D&0&0001";
    std::vector<std::u16string> hardwareIds = {u"KWBUS\\VID_1209&PID_6011&REV_0800&MI_01",
                                               u"KWBUS\\VID_1209&PID_6011&MI_01"};
    std::u16string description = u"Channel B";
};

// Packs the strings into one paged pool block, each followed by a zero, plus a closing zero when
// multi; {"AB","C"} with multi gives 1 + 3 + 2 = 6 WCHARs: A B 0 C 0 0.
PWCHAR PoolStrings(const std::vector<std::u16string>& parts, bool multi)
{
    size_t n = multi ? 1 : 0;
    for (auto& p : parts) n += p.size() + 1;
    auto* out = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, n * sizeof(WCHAR), KW_TAG("Tid ")));
    PWCHAR w = out;
    for (auto& p : parts) {
        memcpy(w, p.data(), p.size() * sizeof(WCHAR));
        w += p.size();
        *w++ = 0;
    }
    if (multi) *w = 0;
    return out;
}

class DevicePropertyTest : public SimTest {
protected:
    PDEVICE_OBJECT NewPdo(const Identity* identity)
    {
        // The handler returns nullopt for anything but Plug and Play, or when identity is null,
        // leaving the IRP to the PDO's default handling; only the QUERY_ID and description cases
        // below answer it.
        return CreatePdo(u"", [identity, this](PDEVICE_OBJECT, PIRP irp) -> std::optional<NTSTATUS> {
            PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
            if (s->MajorFunction != IRP_MJ_PNP || !identity) return std::nullopt;
            // Counts every Plug and Play IRP reaching this handler, answered or not.
            queries++;
            if (s->MinorFunction == IRP_MN_QUERY_ID) {
                switch (s->Parameters.QueryId.IdType) {
                // The pool block's address travels back in IoStatus.Information, as a bus driver
                // returns its ID strings.
                case BusQueryDeviceID: irp->IoStatus.Information = (ULONG_PTR)PoolStrings({identity->deviceId}, false); break;
                case BusQueryInstanceID: irp->IoStatus.Information = (ULONG_PTR)PoolStrings({identity->instanceId}, false); break;
                case BusQueryHardwareIDs: irp->IoStatus.Information = (ULONG_PTR)PoolStrings(identity->hardwareIds, true); break;
                default: return std::nullopt;
                }
                return STATUS_SUCCESS;
            }
            if (s->MinorFunction == IRP_MN_QUERY_DEVICE_TEXT &&
                s->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription) {
                irp->IoStatus.Information = (ULONG_PTR)PoolStrings({identity->description}, false);
                return STATUS_SUCCESS;
            }
            return std::nullopt;
        });
    }
    static std::u16string Text(const std::vector<WCHAR>& w, size_t bytes)
    {
        // Converts a byte count into WCHARs, keeping any terminating zeros the property carried.
        return std::u16string(reinterpret_cast<const char16_t*>(w.data()), bytes / sizeof(WCHAR));
    }

    Identity identity;
    int queries = 0;
};

TEST_F(DevicePropertyTest, PropertiesAreTheBusDriversAnswersInRegistryForm)
{
    PDEVICE_OBJECT pdo = NewPdo(&identity);
    ULONG length = 0;
    // A size query with no buffer fails but writes the needed length.
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyHardwareID, 0, nullptr, &length), STATUS_BUFFER_TOO_SMALL);
    // 38 + 1 + 29 + 1 + 1 = 70 WCHARs, so length should be 140 bytes.
    std::u16string expected = identity.hardwareIds[0] + u'\0' + identity.hardwareIds[1] + u'\0' + u'\0';
    EXPECT_EQ(length, expected.size() * sizeof(WCHAR)) << "a multi-string with its closing zero";
    std::vector<WCHAR> buffer(length / sizeof(WCHAR));
    ULONG result = 0;
    // One WCHAR short still fails and still reports the full length in result.
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyHardwareID, length - 2, buffer.data(), &result),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(result, length);
    ASSERT_EQ(IoGetDeviceProperty(pdo, DevicePropertyHardwareID, length, buffer.data(), &result), STATUS_SUCCESS);
    EXPECT_EQ(Text(buffer, result), expected);

    std::vector<WCHAR> text(64);
    // 128 bytes is exactly the 64 WCHARs of text.
    ASSERT_EQ(IoGetDeviceProperty(pdo, DevicePropertyDeviceDescription, 128, text.data(), &result), STATUS_SUCCESS);
    EXPECT_EQ(Text(text, result), identity.description + u'\0');
    ASSERT_EQ(IoGetDeviceProperty(pdo, DevicePropertyEnumeratorName, 128, text.data(), &result), STATUS_SUCCESS);
    // The enumerator name is the device ID's part before its first backslash.
    EXPECT_EQ(Text(text, result), std::u16string(u"KWBUS") + u'\0');

    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyCompatibleIDs, 128, text.data(), &result),
              STATUS_OBJECT_NAME_NOT_FOUND)
        << "the bus driver gave none";
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyClassGuid, 128, text.data(), &result), STATUS_OBJECT_NAME_NOT_FOUND)
        << "no installation wrote it";
    // This property is refused with a different status than an absent one.
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyBootConfiguration, 128, text.data(), &result),
              STATUS_INVALID_PARAMETER_2)
        << "resources are not kept";
    DeletePdo(pdo);
}

TEST_F(DevicePropertyTest, HardwareKeyIsTheInstancesDeviceParameters)
{
    PDEVICE_OBJECT pdo = NewPdo(&identity);
    // The key lives under Enum at the device ID followed by the instance ID, in its Device
    // Parameters subkey.
    const std::u16string path =
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\KWBUS\\VID_1209&PID_6011&MI_01\\7&1A2B3C4D&0&0001"
        u"\\Device Parameters";
    EXPECT_EQ(DeviceInstancePath(pdo), u"KWBUS\\VID_1209&PID_6011&MI_01\\7&1A2B3C4D&0&0001");
    EXPECT_EQ(DeviceParametersKeyPath(pdo), path);

    // What an installation wrote is what the driver reads through its handle.
    RegKey written;
    // Written straight into the registry, not through any driver handle, to stand for an
    // installation.
    ASSERT_EQ(GetRegistry().CreatePath(path + u"\\USB", &written), STATUS_SUCCESS);
    ULONG value = 0x12345678;
    ASSERT_EQ(GetRegistry().SetValue(written, u"DeviceClass", REG_DWORD, &value, 4), STATUS_SUCCESS);

    HANDLE key = nullptr;
    ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key), STATUS_SUCCESS);
    RegKey opened;
    ASSERT_EQ(KeyFromHandle(key, &opened), STATUS_SUCCESS);
    EXPECT_EQ(GetRegistry().PathOf(opened), path);
    ULONG type = REG_DWORD;
    UNICODE_STRING sub;
    RtlInitUnicodeString(&sub, reinterpret_cast<PCWSTR>(u"USB"));
    OBJECT_ATTRIBUTES oa;
    // The key handle is the root directory, so "USB" is opened relative to the device key.
    InitializeObjectAttributes(&oa, &sub, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, key, nullptr);
    HANDLE usb = nullptr;
    ASSERT_EQ(ZwOpenKey(&usb, KEY_READ, &oa), STATUS_SUCCESS);
    RegKey usbKey;
    ASSERT_EQ(KeyFromHandle(usb, &usbKey), STATUS_SUCCESS);
    RegValue read;
    ASSERT_EQ(GetRegistry().QueryValue(usbKey, u"DeviceClass", &read), STATUS_SUCCESS);
    EXPECT_EQ(read.type, type);
    ZwClose(usb);
    ZwClose(key);

    // The driver key needs an installation, which this device lacks.
    EXPECT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key), STATUS_OBJECT_NAME_NOT_FOUND)
        << "an uninstalled device has no driver key";
    // The out handle is left null on failure.
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_CURRENT_HWPROFILE, KEY_READ, &key), STATUS_INVALID_PARAMETER);
    DeletePdo(pdo);
}

TEST_F(DevicePropertyTest, OnlyAPdoThatNamesItselfHasThem)
{
    // A PDO whose bus driver answers no identifiers has no instance, so no key.
    PDEVICE_OBJECT silent = NewPdo(nullptr);
    HANDLE key = nullptr;
    // Without a device ID and an instance ID there is no instance path, so the key request is
    // refused rather than not found.
    EXPECT_EQ(DeviceInstancePath(silent), u"");
    EXPECT_EQ(IoOpenDeviceRegistryKey(silent, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key), STATUS_INVALID_DEVICE_REQUEST);
    ULONG length = 0;
    EXPECT_EQ(IoGetDeviceProperty(silent, DevicePropertyHardwareID, 0, nullptr, &length), STATUS_OBJECT_NAME_NOT_FOUND);

    // A functional device object is no PDO, and a driver attached above a PDO does not
    // answer for it: Plug and Play asks the bus driver.
    PDEVICE_OBJECT pdo = NewPdo(&identity);
    PDRIVER_OBJECT driver = CreateDriverObject(u"\\Driver\\Above");
    // The function driver fails the test if Plug and Play sends it anything.
    driver->MajorFunction[IRP_MJ_PNP] = [](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
        ADD_FAILURE() << "the function driver was asked";
        irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_UNSUCCESSFUL;
    };
    PDEVICE_OBJECT fdo = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo), STATUS_SUCCESS);
    ASSERT_EQ(IoAttachDeviceToDeviceStack(fdo, pdo), pdo);
    // Asked through the FDO, both calls are refused, since only a PDO has properties.
    EXPECT_EQ(IoOpenDeviceRegistryKey(fdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(IoGetDeviceProperty(fdo, DevicePropertyHardwareID, 0, nullptr, &length), STATUS_INVALID_DEVICE_REQUEST);
    // Reset so the count covers only the next call: exactly one Plug and Play request reaching the
    // bus handler shows the property was asked of the PDO.
    queries = 0;
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyHardwareID, 0, nullptr, &length), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(queries, 1);
    // Detach before deleting the FDO so the PDO no longer points at a deleted device.
    IoDetachDevice(pdo);
    IoDeleteDevice(fdo);
    DeletePdo(pdo);
    DeletePdo(silent);
}

TEST_F(DevicePropertyTest, AboveThePassiveLevelIsAVerifierReport)
{
    PDEVICE_OBJECT pdo = NewPdo(&identity);
    // Registered before the call, so OnReport takes the report as expected instead of failing.
    ExpectReport(ReportKind::Verifier, "IoOpenDeviceRegistryKey called above PASSIVE_LEVEL");
    KIRQL old;
    // APC_LEVEL is above PASSIVE_LEVEL, which makes the open a verifier report.
    KeRaiseIrql(APC_LEVEL, &old);
    HANDLE key = nullptr;
    IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key);
    KeLowerIrql(old);
    // The handle is closed only if the open still succeeded despite the report.
    if (key) ZwClose(key);
    DeletePdo(pdo);
}

}  // namespace
}  // namespace kwsim::test
