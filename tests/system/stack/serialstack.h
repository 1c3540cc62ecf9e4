// The package's serial path on the simulated PC, as a user installs it: a PC with the bus
// driver's and the port driver's INF files installed and a chip plugged into its USB host.
// Plug and Play loads KwUBus36 on each channel's USB function and KwUSer36 on the child the
// bus device reports for it; the Ports class installation names the ports (COM3 ... for
// the first adapter). Applications open a port by its COM name and talk to it with serial
// requests.
//
//   application ─ AppFile / kernel32 ─▶ "\??\COM3" ─▶ KwUSer36 (framework queues, CVCP)
//                                 │ IOCTL_CREATE_KWISERIAL / RELEASE, ISerial calls
//                                 ▼
//                            KwUBus36 child ─▶ bus device ─▶ CFTDI1Port ─▶ CUsbTransport ─▶ USB host ─▶ chip ─▶ line
//
// SerialAdapter and SerialChannel only look at and steer that installed stack: nothing of
// the path is the test's. Used by the system tests and the benchmarks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ftdi1port.h"
#include "kwubuschannel.h"
#include "simchip/chip.h"
#include "simmachine/machine.h"
#include "simusb/host.h"
#include "vcpparameters.h"

namespace kwsim::system {

class SerialAdapter;

// One channel of the adapter: its bus device (the channel's USB function), the child below
// the port, and the port started on it.
class SerialChannel {
public:
    SerialChannel(SerialAdapter& adapter, unsigned index);
    SerialChannel(const SerialChannel&) = delete;
    SerialChannel& operator=(const SerialChannel&) = delete;

    // The port is started: enabled again through Plug and Play after a Stop. `parameters`
    // a test changed from the table's defaults are then applied through the port's
    // user-mode interface, as the property pages apply them (kept in "UI1" below
    // HardwareKey(), so a later start of the port runs on them too). False when the port
    // did not start or refused them.
    bool Start();
    // The port is disabled through Plug and Play (Device Manager's Disable): its device
    // and port object go, as at a removal. False when Plug and Play refused (a handle is
    // still open) or the port is not started.
    bool Stop();

    // The instance paths of the channel's USB function and of its child, and the port's device: the top of the child's stack
    // while it is started (null otherwise).
    const std::u16string& Child() const { return child_; }
    const std::u16string& Function() const { return function_; }
    PDEVICE_OBJECT PortDevice() const;
    // The bus device of the channel's function: the top of the function's stack.
    PDEVICE_OBJECT BusDevice() const;
    // "\??\COM3": the name applications open.
    std::u16string DosName() const { return u"\\??\\" + portName; }
    // The port's "Device Parameters" key (an absolute registry path).
    std::u16string HardwareKey() const;
    // The kernel name of the port's user-mode interface ("\??\...#{guid}\KWGENDRV_..."),
    // "" while the port has none enabled.
    std::u16string ParametersInterface() const;
    // The bus device's WMI state snapshot of the channel's engine (all zeros when no port
    // holds an engine).
    FTDI_CHANNEL_SNAPSHOT Snapshot() const;

    // The port's parameters, the table's defaults unless a test changes them before Start.
    CVcpParameters parameters;
    // The COM name the installation gave the port ("COM3" for channel A of the first adapter).
    std::u16string portName;

private:
    bool ApplyParameters();

    std::u16string function_, child_;
};

// A chip of `channels` channels plugged into a PC with the package installed; every
// channel's port is started when the constructor returns. `bus` (null: the defaults) is
// written to each channel's bus parameter set through the bus device's user-mode
// interface, and each port is started again so that its engine is made on it.
class SerialAdapter {
public:
    explicit SerialAdapter(int channels = 4, const KW_BUS_CHANNEL_PARAMETERS* bus = nullptr,
                           kwsim::usb::UsbHost::Options usb = {});
    ~SerialAdapter();

    // False with a message when the package could not be installed, the chip not be
    // plugged or a port did not start.
    bool Ready() const { return error_.empty(); }
    const std::string& Error() const { return error_; }

    kwsim::machine::Machine& Pc() { return *pc_; }
    kwsim::usb::UsbHost& Usb() { return pc_->Usb(); }
    kwsim::chip::Chip& Chip() { return *chip_; }
    // The chip on the USB host: Unplug() pulls it out.
    kwsim::usb::PluggedDevice* Plugged() { return plugged_; }
    SerialChannel& Channel(int index) { return *channels_.at(index); }
    int Channels() const { return int(channels_.size()); }

private:
    friend class SerialChannel;
    bool SetBusParameters(int index, const KW_BUS_CHANNEL_PARAMETERS& bus);

    std::unique_ptr<kwsim::machine::Machine> pc_;
    std::shared_ptr<kwsim::chip::Chip> chip_;
    kwsim::usb::PluggedDevice* plugged_ = nullptr;
    std::vector<std::unique_ptr<SerialChannel>> channels_;
    std::string error_;
};

}  // namespace kwsim::system
