// A whole simulated PC as far as devices go: the USB host under the Plug and Play
// manager, with driver packages installed from their INF files.
//
//   kwsim::machine::Machine pc;                       // after Boot, gone before Shutdown
//   pc.InstallInf(kwsim::machine::PackageFile("KwUBus36.inf"));
//   auto* dev = pc.Plug(kwsim::chip::Chip::Create({.channels = 4}));
//   ...                                               // the stacks are started
//   pc.Unplug(dev);                                   // and removed again
//
// Plugging a device reports its PDO to the Plug and Play manager, which identifies it and
// looks for its driver in the installed INF files (the best model: the device's first
// hardware ID before its later ones, hardware IDs before compatible ones). A match
// installs the device from the file (simmachine/inf.h): instance key, class driver key,
// hardware key, services. A composite device matches no package: it gets the USB
// composite parent, a driver of the simulated PC ("KwSimUsbComposite") that reports the
// device's interface PDOs ("...&MI_nn") as its bus relations, so each interface is a
// device of its own below it, identified, installed and started the same way. A device no
// file knows stays without a driver (CM_PROB_FAILED_INSTALL).
//
// Unplugging reports the device missing: surprise removal to every stack of its subtree,
// children first, then removal, children first, once no handle is open to a stack.
//
// A device installed from a file of the Ports class gets its COM name as Windows' Ports
// class installer gives it (simmachine/ports.h): the lowest number free in the COM name
// arbiter's database, kept in its hardware key as "PortName" (a device that has one keeps
// it, across unplugging and reinstalling), and "<description> (COMn)" as its friendly
// name. The PC's own serial ports (Options::builtInComPorts, COM1 and COM2 by default)
// claim their numbers whenever the PC boots, so the first adapter's ports begin at COM3.
//
// Reboot shuts the PC down and boots it again with the registry's hives kept, as its disk
// keeps them (kwsim::Reboot): installations, COM names and the database survive; what was
// plugged is unplugged first and is plugged again by the caller, as a device found at boot.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "simmachine/inf.h"
#include "simusb/host.h"

namespace kwsim::machine {

// The path of a file of the package source folder (package/).
std::string PackageFile(const std::string& name);

class Machine {
public:
    static constexpr const char16_t* kCompositeService = u"KwSimUsbComposite";

    struct Options {
        kwsim::usb::UsbHost::Options usb;
        // COM1 ... COM<n> belong to the PC's own serial ports: claimed in the port
        // database at every boot.
        int builtInComPorts = 2;
    };

    Machine();
    explicit Machine(kwsim::usb::UsbHost::Options options);
    explicit Machine(Options options);
    // Unplugs what is still plugged and waits for Plug and Play to finish with it.
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Makes the file's models available to devices plugged from now on. False with the
    // reader's message when it cannot be read.
    bool InstallInf(const std::string& path, std::string* error = nullptr);
    bool InstallInfText(const std::string& name, const std::string& text, std::string* error = nullptr);

    kwsim::usb::UsbHost& Usb() { return *usb_; }
    // Plugs the device into the next free port; returns when its stacks are up.
    kwsim::usb::PluggedDevice* Plug(std::shared_ptr<kwsim::usb::Device> device);
    // Pulls it; returns when Plug and Play has removed what it could (a stack with an
    // open handle waits for the handle).
    void Unplug(kwsim::usb::PluggedDevice* device);

    // The instance path of the device's node ("" when it is not in the tree), and for a
    // composite device its interfaces' nodes in interface order.
    std::u16string InstancePathOf(kwsim::usb::PluggedDevice* device) const;
    std::vector<std::u16string> InterfacePathsOf(kwsim::usb::PluggedDevice* device) const;
    // The function device's path: an interface's for a composite device, else the device's.
    std::u16string FunctionPathOf(kwsim::usb::PluggedDevice* device, uint8_t interfaceNumber = 0) const;

    // The devices of the Ports class in the device's subtree, in tree order (the functions
    // of a composite device in interface order, each followed by its children), and the
    // COM name of one ("PortName" of its hardware key, "" when it has none).
    std::vector<std::u16string> PortsOf(kwsim::usb::PluggedDevice* device) const;
    static std::u16string PortNameOf(const std::u16string& instancePath);

    // The serial device enumerator above every port probes the port's line when the port
    // starts (three attempts of two passes when nothing answers: about seven seconds with
    // its waits), and an application's open waits for it. Waits out such probes (virtual
    // time) and Plug and Play's work after them, so that what follows begins on quiet ports.
    static void WaitForPortProbes();

    // What installing decided, device by device, in order (since the Machine was made).
    struct Installation {
        std::u16string instancePath;
        std::string inf;           // file name; "" for the composite parent or no driver
        std::string installSection;
        std::u16string service;    // "" when no driver was found
        std::u16string portName;   // the COM name a device of the Ports class was given
        std::string error;         // a file that matched but could not be applied
    };
    std::vector<Installation> Installations() const;

    // Unplugs everything, shuts the PC down (its leak reports reach the boot's report
    // handler) and boots it again with the same boot options and the registry's hives;
    // the installed INF files stay installed. PluggedDevice pointers from before are gone.
    // Called by the thread that booted.
    void Reboot();

private:
    void Start();
    void Stop();
    bool Install(const std::u16string& instancePath, const std::vector<std::u16string>& hardwareIds);

    Options options_;
    std::unique_ptr<kwsim::usb::UsbHost> usb_;
    std::vector<std::unique_ptr<Inf>> infs_;
    std::vector<Installation> installations_;
};

}  // namespace kwsim::machine
