// The COM ports of the simulated PC as the device manager shows them under "Ports (COM &
// LPT)": each port device of each adapter with its name, friendly name, the adapter and
// channel it belongs to, its device instance and its driver's state.
#include <cstdio>

#include "commands.h"
#include "simwire/cables.h"
#include "simwire/serialdevice.h"
#include "simkernel/pnp.h"
#include "simkernel/registry.h"

namespace tarvosim {

namespace {

// Keeps only the low 8 bits of each UTF-16 unit, so the text comes through exactly only when it is
// ASCII.
std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// Empty when the key or the value is missing or the value is not a string; the data is read as
// UTF-16 and trailing zero characters are dropped.
std::string RegistryText(const std::u16string& key, const std::u16string& name)
{
    kwsim::RegKey k;
    kwsim::RegValue value;
    if (!NT_SUCCESS(kwsim::GetRegistry().Open(nullptr, key, &k)) || !NT_SUCCESS(kwsim::GetRegistry().QueryValue(k, name, &value)) ||
        (value.type != REG_SZ && value.type != REG_EXPAND_SZ))
        return "";
    std::u16string text(reinterpret_cast<const char16_t*>(value.data.data()), value.data.size() / 2);
    while (!text.empty() && text.back() == 0) text.pop_back();
    return Narrow(text);
}

// "started", or the state and the problem code as the device manager shows it.
std::string DriverState(const std::u16string& instance)
{
    // A nonzero problem code is shown whatever the state; "working properly" is shown only for a
    // started device without one.
    const kwsim::pnp::State state = kwsim::pnp::StateOf(instance);
    const ULONG problem = kwsim::pnp::ProblemOf(instance);
    std::string text = kwsim::pnp::StateName(state);
    if (problem) text += ", problem code " + std::to_string(problem);
    else if (state == kwsim::pnp::State::Started) text += ", working properly";
    return text;
}

}  // namespace

int ListPorts(const Options& options, const std::vector<int>& adapters, const std::vector<std::string>& attach)
{
    Session session(options);
    bool ok = session.Ready();
    std::vector<Session::Adapter> plugged;
    std::vector<std::shared_ptr<kwsim::wire::Connection>> cables;
    std::vector<std::shared_ptr<kwsim::wire::Peer>> devices;
    // Adapters are created in command-line order, and the loop stops at the first one that fails
    // to plug.
    for (int channels : adapters) {
        if (!ok) break;
        // Made first and plugged only after its lines are wired, so the attached devices are
        // already there when the ports are probed.
        plugged.push_back(session.MakeAdapter(channels));
        // Devices on the lines of this adapter ("1A=modem": adapter 1, channel A).
        for (const std::string& a : attach) {
            const size_t eq = a.find('=');
            // Example: "2B=mouse" applies only while the second adapter is being made and only if
            // it has at least two channels; a non-matching entry is skipped without a word.
            if (eq != 2 || a[0] - '0' != int(plugged.size()) || a[1] < 'A' || a[1] >= 'A' + channels) continue;
            const std::string kind = a.substr(3);
            // Any kind other than modem, mouse or mouse3 becomes the wheel mouse.
            kwsim::wire::SerialDeviceSpec spec = kind == "modem" ? kwsim::wire::PnpModem()
                                                 : kind == "mouse" ? kwsim::wire::SerialMouse("M")
                                                 : kind == "mouse3" ? kwsim::wire::SerialMouse("M3")
                                                                    : kwsim::wire::SerialMouse("MZ");
            devices.push_back(kwsim::wire::SerialDevice(spec));
            cables.push_back(kwsim::wire::NullModem::Connect(plugged.back().chip->Channel(a[1] - 'A'), *devices.back()));
            session.Say(kind + " on the line of adapter " + a.substr(0, 1) + " channel " + a.substr(1, 1));
        }
        plugged.back().device = session.PlugMade(plugged.back());
        ok = plugged.back().device != nullptr;
        session.Say("adapter " + std::to_string(plugged.size()) + " plugged: " + std::to_string(channels) + " channel(s)");
    }
    // What the serial device enumerator finds is listed under its port.
    if (ok) kwsim::machine::Machine::WaitForPortProbes();
    printf("\nPorts (COM & LPT)\n");
    printf("%-6s  %-48s  %-7s  %-7s  %s\n", "name", "friendly name", "adapter", "channel", "device instance / driver state");
    int listed = 0;
    for (size_t a = 0; a < plugged.size(); a++) {
        for (int k = 0; k < plugged[a].chip->Channels(); k++) {
            const std::u16string child = session.ChildOf(plugged[a], k);
            // A channel without a port device is still listed, and it fails the run.
            if (child.empty()) {
                printf("%-6s  %-48s  %-7zu  %-7c  (no port device)\n", "-", "-", a + 1, char('A' + k));
                ok = false;
                continue;
            }
            const std::u16string key = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + child;
            const std::string name = session.PortNameOf(plugged[a], k);
            printf("%-6s  %-48s  %-7zu  %-7c  %s\n", name.empty() ? "-" : name.c_str(),
                   RegistryText(key, u"FriendlyName").c_str(), a + 1, char('A' + k), Narrow(child).c_str());
            printf("%-6s  %-48s  %-7s  %-7s  %s\n", "", "", "", "", DriverState(child).c_str());
            // Devices the enumerator found on this port's line are listed under it, each with its
            // own driver state.
            for (const std::u16string& found : kwsim::pnp::ChildrenOf(child)) {
                const std::u16string foundKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + found;
                std::string text = RegistryText(foundKey, u"DeviceDesc");
                printf("%-6s  %-48s  %-7s  %-7s  %s\n", "", ("  found on the line: " + (text.empty() ? "a device" : text)).c_str(),
                       "", "", Narrow(found).c_str());
                printf("%-6s  %-48s  %-7s  %-7s  %s\n", "", "", "", "", DriverState(found).c_str());
            }
            listed++;
            // The run fails for a port that has no COM name or is not started.
            ok = ok && !name.empty() && kwsim::pnp::StateOf(child) == kwsim::pnp::State::Started;
        }
    }
    // Counts only channels that had a port device.
    printf("%d port(s)\n", listed);
    return session.Finish(ok);
}

}  // namespace tarvosim
