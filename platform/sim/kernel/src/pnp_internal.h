// Internal state of the simulated Plug and Play and power managers.
//
// The device tree is changed only on the Plug and Play thread; PnpState::mu guards it
// against readers on other threads. Driver code is never called with PnpState::mu or
// K.mu held.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "io_internal.h"
#include "simkernel/pnp.h"

namespace kwsim::detail {

struct DeviceNode {
    std::u16string instancePath;  // "" until the PDO told its identifiers
    PDEVICE_OBJECT pdo = nullptr;
    DeviceNode* parent = nullptr;
    std::vector<DeviceNode*> children;
    pnp::State state = pnp::State::Initialized;
    ULONG problem = 0;
    bool rootPdo = false;     // made by the root enumerator (deleted by it at removal)
    bool external = false;    // reported by an outside bus (ReportDevice)
    bool referenced = false;  // the tree holds a reference to the PDO
    bool missing = false;     // its bus no longer reports it
    bool uninstall = false;   // its instance key goes with it
    std::vector<std::u16string> hardwareIds, compatibleIds;
    std::u16string description, location;
    DEVICE_CAPABILITIES caps{};
    ULONG deviceStateFlags = 0;
    std::vector<PDRIVER_OBJECT> drivers;  // the drivers whose AddDevice it called
};

struct ServiceRecord {
    std::u16string name;
    PDRIVER_INITIALIZE builtin = nullptr;  // a driver of the program instead of a module
    PDRIVER_OBJECT driver = nullptr;       // while loaded
    LoadedDriver module;
    std::u16string registryPath;
    UNICODE_STRING registryPathString{};
};

struct PnpState {
    std::mutex mu;
    bool running = false;
    ServiceThread* thread = nullptr;
    std::atomic<SimThread*> simThread{nullptr};  // the thread's sim context (PnP work runs on it)
    PDRIVER_OBJECT rootDriver = nullptr;
    std::unique_ptr<DeviceNode> root;
    std::unordered_map<PDEVICE_OBJECT, DeviceNode*> byPdo;
    std::map<std::u16string, std::unique_ptr<ServiceRecord>> services;  // key: upper-cased name
    std::vector<pnp::IrpRecord> log;
    int queued = 0;           // work posted and not yet finished
    std::vector<SimThread*> settleWaiters;
};

extern PnpState PNP;

// Runs fn on the Plug and Play thread and waits for it (directly when called there).
void RunOnPnpThread(const std::function<void()>& fn);
// Queues fn on the Plug and Play thread (any IRQL, any context).
void PostToPnpThread(std::function<void()> fn);
bool OnPnpThread();

DeviceNode* NodeOfPdo(PDEVICE_OBJECT pdo);  // PNP.mu held
DeviceNode* NodeOfPath(const std::u16string& path);  // PNP.mu held

// Sends a Plug and Play request to the top of the node's stack (or to the PDO alone),
// waits for it and logs it. `setup` fills the stack location; the result's information
// is the IRP's.
IrpResult SendPnpIrp(DeviceNode* node, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& setup = {},
                     bool pdoOnly = false, ULONG detail = 0);

// Root enumerator (pnp_root.cpp).
PDEVICE_OBJECT CreateRootPdo(const std::u16string& instancePath, const std::vector<std::u16string>& hardwareIds,
                             const std::vector<std::u16string>& compatibleIds, const std::u16string& description);
void SetRootPdoPresent(PDEVICE_OBJECT pdo, bool present);
bool IsRootPdo(PDEVICE_OBJECT pdo);
void ResetRootEnumerator();

// Device interfaces (pnp_interface.cpp).
void DisableInterfacesOf(const std::u16string& instancePath);  // at removal
void ResetInterfaces();
std::u16string InstanceKeyPath(const std::u16string& instancePath);

// Open handles to devices of the stack above `pdo` (K.mu not held).
size_t OpenHandlesOnStack(PDEVICE_OBJECT pdo);

// Power manager (power.cpp).
void ResetPower();
// Power state of the device's stack for tests.
void ForgetPowerStateOf(PDEVICE_OBJECT device);

}  // namespace kwsim::detail
