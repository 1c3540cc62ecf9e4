// The Plug and Play manager of the simulated PC, seen from tests, the simulator tool and
// the other parts of the simulated PC.
//
// It keeps a device tree below a root: root-enumerated devices (installed with
// AddRootDevice), devices an outside bus reports (ReportDevice: the simulated USB host's
// PDOs) and the children that started bus drivers report in their bus relations. For each
// new device it asks the PDO for its identifiers and capabilities, reads the device's
// instance key (Enum\<device ID>\<instance ID>: Service, LowerFilters, UpperFilters,
// ClassGUID, Driver, ConfigFlags) and the class's filters, loads the drivers from their
// service keys (a module per service, or a driver registered in the program), calls
// AddDevice lower filters first, then the function driver, then the upper filters, and
// starts the stack. Every request goes to the top of the device's stack from the Plug
// and Play manager's own thread at PASSIVE_LEVEL, in the order Windows sends them:
//
//   new device    (to the PDO) QUERY_ID device/instance/hardware/compatible,
//                 QUERY_CAPABILITIES, QUERY_DEVICE_TEXT description/location (a child
//                 whose capabilities do not claim UniqueID gets its parent's
//                 ParentIdPrefix before its instance ID, "4&1A2B3C4D&0&0000");
//                 AddDevice ...; QUERY_RESOURCE_REQUIREMENTS, FILTER_RESOURCE_REQUIREMENTS,
//                 START_DEVICE; QUERY_CAPABILITIES, QUERY_PNP_DEVICE_STATE,
//                 QUERY_DEVICE_RELATIONS(BusRelations)
//   failed start  REMOVE_DEVICE (problem CM_PROB_FAILED_START)
//   rebalance     QUERY_STOP_DEVICE, STOP_DEVICE, QUERY_RESOURCE_REQUIREMENTS,
//                 FILTER_RESOURCE_REQUIREMENTS, START_DEVICE; a refused query:
//                 CANCEL_STOP_DEVICE
//   removal       QUERY_REMOVE_DEVICE to the device and every device below it (children
//                 first), then REMOVE_DEVICE (children first); a refused query, or a
//                 handle still open on a device of the subtree: CANCEL_REMOVE_DEVICE
//                 to every device that was asked
//   surprise      SURPRISE_REMOVAL (children first), then REMOVE_DEVICE for each device
//                 once the last handle to its stack is closed and its children are gone
//
// Drivers that unload: after a removal, a driver with no device object left is unloaded
// (DriverUnload, then the module goes).
//
// The verifier's rules for Plug and Play: a state-changing request (start, stops,
// removes and their cancels, surprise removal) that succeeds without reaching the PDO was
// not passed down; a device object other than the PDO still undeleted after its stack's
// REMOVE_DEVICE, and a symbolic link left pointing at one, are left behind; a device
// object still initialising after AddDevice was not finished.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "simkernel/sim.h"

namespace kwsim::pnp {

// A bus driver's answer to an ID or text query: the string (or, with `multi`, the
// multi-string) in paged pool of `tag`, as the Plug and Play manager frees it; null when
// the pool has none.
PWCHAR PoolText(const std::vector<std::u16string>& parts, bool multi, ULONG tag);

// ---- installation: what setup leaves in the registry ----

// Services\<name>: Type 1 (kernel driver), Start 3 (demand), ErrorControl 1 and
// ImagePath "\SystemRoot\System32\drivers\<image>.sys". The loader opens the module
// <image> (default: the service name).
void InstallService(const std::u16string& name, const std::u16string& image = u"");
// A driver inside the calling program: when a device needs the service, the Plug and
// Play manager makes its driver object and calls `entry` instead of loading a module.
// Installs the service key too. Kept across boots.
void RegisterDriver(const std::u16string& service, PDRIVER_INITIALIZE entry);

struct DeviceSetup {
    // Device ID and instance ID, as the bus reports them ("ROOT\\KWTEST\\0000").
    std::u16string instancePath;
    std::vector<std::u16string> hardwareIds;
    std::vector<std::u16string> compatibleIds;
    std::u16string service;  // empty: no driver installed (CM_PROB_FAILED_INSTALL)
    std::vector<std::u16string> lowerFilters, upperFilters;
    // Setup class; every device of the class shares its Control\Class\{guid} key.
    std::u16string classGuid = u"{4D36E97D-E325-11CE-BFC1-08002BE10318}";  // System
    std::u16string className = u"System";
    std::u16string description = u"Simulated device";
    std::u16string friendlyName, manufacturer = u"Tarvo test";
    // Registry text for the device's keys, applied after the standard values: lines of
    // values ("\"Name\"=dword:1") for its hardware key ("Device Parameters").
    std::string deviceParameters;
};

// Writes the device's instance key (HardwareID, CompatibleIDs, Service, LowerFilters,
// UpperFilters, ClassGUID, Class, Driver, DeviceDesc, FriendlyName, Mfg, ConfigFlags 0),
// its "Device Parameters" key and its driver key Control\Class\{guid}\nnnn (DriverDesc,
// MatchingDeviceId). Returns the driver key name ("{guid}\0000").
std::u16string InstallDevice(const DeviceSetup& setup);

// Installs the device and has the root enumerator report it (a PDO of "\Driver\PnpManager"):
// the device is enumerated, its drivers loaded and its stack started before this returns.
// Returns the PDO (null when the instance path is taken or the PDO could not be made).
PDEVICE_OBJECT AddRootDevice(const DeviceSetup& setup);

// Called for a device the Plug and Play manager finds with no Service in its instance key,
// before it gives up on it: the stand-in of the class installer may install it (then
// returns true). Kept across boots; an empty function removes it.
using Installer = std::function<bool(const std::u16string& instancePath, const std::vector<std::u16string>& hardwareIds)>;
void SetInstaller(Installer installer);

// A PDO made by a bus outside the tree (the simulated USB host) is present as a child of
// the root, or has gone (surprise removal, then removal once its handles are closed).
// ReportDevice returns when the Plug and Play manager has dealt with the device;
// ReportMissing, like a hub's report, only queues the work (Settle waits for it).
void ReportDevice(PDEVICE_OBJECT pdo);
void ReportMissing(PDEVICE_OBJECT pdo);

// ---- the tree ----

enum class State {
    None,             // no such device
    Initialized,      // known, no drivers (see Problem)
    DriversAdded,     // stack built, not started
    Started,
    StopPending,      // QUERY_STOP_DEVICE succeeded
    Stopped,
    RemovePending,    // QUERY_REMOVE_DEVICE succeeded
    SurpriseRemoved,  // SURPRISE_REMOVAL sent, REMOVE_DEVICE waits for the handles to close
    Removed           // REMOVE_DEVICE sent (disabled, failed or gone)
};
const char* StateName(State state);

// Problem codes as Device Manager shows them (CM_PROB_*).
constexpr ULONG kProblemNone = 0;
constexpr ULONG kProblemFailedStart = 10;     // CM_PROB_FAILED_START
constexpr ULONG kProblemDisabled = 22;        // CM_PROB_DISABLED
constexpr ULONG kProblemFailedInstall = 28;   // CM_PROB_FAILED_INSTALL
constexpr ULONG kProblemFailedAdd = 31;       // CM_PROB_FAILED_ADD
constexpr ULONG kProblemDriverFailedLoad = 39;  // CM_PROB_DRIVER_FAILED_LOAD
constexpr ULONG kProblemDeviceNotThere = 24;  // CM_PROB_DEVICE_NOT_THERE
constexpr ULONG kProblemFailedPostStart = 43; // CM_PROB_FAILED_POST_START (reported failed)

State StateOf(const std::u16string& instancePath);
ULONG ProblemOf(const std::u16string& instancePath);
PDEVICE_OBJECT PdoOf(const std::u16string& instancePath);
// The device's instance path ("" for a device object that is no PDO of the tree).
std::u16string InstancePathOf(PDEVICE_OBJECT pdo);
// The device's stack from the PDO up.
std::vector<PDEVICE_OBJECT> StackOf(const std::u16string& instancePath);
// Every device in the tree, parents before their children.
std::vector<std::u16string> Devices();
std::vector<std::u16string> ChildrenOf(const std::u16string& instancePath);
// The PNP_DEVICE_* flags the stack reported last in QUERY_PNP_DEVICE_STATE.
ULONG DeviceStateFlagsOf(const std::u16string& instancePath);
// The capabilities the stack reported last.
DEVICE_CAPABILITIES CapabilitiesOf(const std::u16string& instancePath);
// The identifiers the PDO gave.
std::vector<std::u16string> HardwareIdsOf(const std::u16string& instancePath);
std::vector<std::u16string> CompatibleIdsOf(const std::u16string& instancePath);

// ---- operations (each returns when Plug and Play has finished; PASSIVE_LEVEL) ----

enum class Veto {
    None,
    Driver,           // a driver of `vetoedBy` refused the query
    OutstandingOpen,  // a handle to a device of `vetoedBy` is open
    NonDisableable,   // the device reported PNP_DEVICE_NOT_DISABLEABLE
    NotStarted        // the operation needs a started device
};
struct Result {
    bool ok = false;
    Veto veto = Veto::None;
    std::u16string vetoedBy;  // instance path of the device that refused
    NTSTATUS status = STATUS_SUCCESS;  // the refusing request's status
};

// Resources are rebalanced: QUERY_STOP_DEVICE, STOP_DEVICE, START_DEVICE again. A refused
// query gets CANCEL_STOP_DEVICE; a failed restart leaves the device failed and removed.
Result Rebalance(const std::u16string& instancePath);
// QUERY_STOP_DEVICE, then CANCEL_STOP_DEVICE (another device refused the rebalance).
Result QueryStopCancelled(const std::u16string& instancePath);
// Disable (Device Manager): query-remove the device and its subtree, then remove them.
// The device stays in the tree, removed, with problem CM_PROB_DISABLED.
Result Disable(const std::u16string& instancePath);
// QUERY_REMOVE_DEVICE to the subtree, then CANCEL_REMOVE_DEVICE (as when another
// device refused).
Result QueryRemoveCancelled(const std::u16string& instancePath);
// A disabled device is enabled again: drivers added and started.
Result Enable(const std::u16string& instancePath);
// Uninstall: as Disable, then the device leaves the tree; its instance key and driver key
// are deleted and a root PDO is deleted by the root enumerator.
Result Uninstall(const std::u16string& instancePath);
// A root-enumerated device disappears without warning (as a device whose bus lost it).
void SurpriseRemove(const std::u16string& instancePath);
// Everything still in the tree is removed (leaves first) and uninstalled from the tree,
// for a test's end; returns the devices a handle kept from REMOVE_DEVICE.
std::vector<std::u16string> RemoveAll();
// Waits until the Plug and Play manager has no work queued (invalidations, removals
// waiting for handles that have been closed).
void Settle();

// ---- the requests the Plug and Play manager sent ----

struct IrpRecord {
    std::u16string instancePath;
    UCHAR minor;
    ULONG detail;  // QUERY_DEVICE_RELATIONS: relation type; QUERY_ID: id type; else 0
    NTSTATUS status;
    bool pdoOnly;  // sent to the PDO alone (identification before the drivers are added)
};
std::vector<IrpRecord> Log();
void ClearLog();
// The minor functions the stack of `instancePath` got, in order, by name
// ("START_DEVICE", "QUERY_DEVICE_RELATIONS(BusRelations)"), PDO-only queries left out.
std::vector<std::string> MinorsSentTo(const std::u16string& instancePath);
const char* MinorName(UCHAR minor);

// ---- device interfaces, as applications enumerate them ----

// The symbolic links of the interfaces of a class in user-mode form
// ("\\?\ROOT#KWTEST#0000#{guid}" with "\ref" for a reference string), enabled ones only
// unless `all`.
std::vector<std::u16string> Interfaces(const GUID& interfaceClass, bool all = false);
// The instance path of the device an interface belongs to ("" if none is registered).
std::u16string InterfaceDevice(const std::u16string& symbolicLink);
// User-mode name ("\\?\X") to the kernel's ("\??\X") and back.
std::u16string KernelLinkName(const std::u16string& userName);
std::u16string UserLinkName(const std::u16string& kernelName);

}  // namespace kwsim::pnp
