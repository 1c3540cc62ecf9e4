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

    Machine();
    explicit Machine(kwsim::usb::UsbHost::Options options);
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

    // What installing decided, device by device, in order.
    struct Installation {
        std::u16string instancePath;
        std::string inf;           // file name; "" for the composite parent or no driver
        std::string installSection;
        std::u16string service;    // "" when no driver was found
        std::string error;         // a file that matched but could not be applied
    };
    std::vector<Installation> Installations() const;

private:
    bool Install(const std::u16string& instancePath, const std::vector<std::u16string>& hardwareIds);

    std::unique_ptr<kwsim::usb::UsbHost> usb_;
    std::vector<std::unique_ptr<Inf>> infs_;
    std::vector<Installation> installations_;
};

}  // namespace kwsim::machine
