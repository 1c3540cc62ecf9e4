// The COM ports of the simulated PC as the device manager shows them under "Ports (COM &
// LPT)": each port device of each adapter with its name, friendly name, the adapter and
// channel it belongs to, its device instance and its driver's state.
#include <cstdio>

#include "commands.h"
#include "simkernel/pnp.h"
#include "simkernel/registry.h"

namespace tarvosim {

namespace {

std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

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
    const kwsim::pnp::State state = kwsim::pnp::StateOf(instance);
    const ULONG problem = kwsim::pnp::ProblemOf(instance);
    std::string text = kwsim::pnp::StateName(state);
    if (problem) text += ", problem code " + std::to_string(problem);
    else if (state == kwsim::pnp::State::Started) text += ", working properly";
    return text;
}

}  // namespace

int ListPorts(const Options& options, const std::vector<int>& adapters)
{
    Session session(options);
    bool ok = session.Ready();
    std::vector<Session::Adapter> plugged;
    for (int channels : adapters) {
        if (!ok) break;
        plugged.push_back(session.Plug(channels));
        ok = plugged.back().device != nullptr;
        session.Say("adapter " + std::to_string(plugged.size()) + " plugged: " + std::to_string(channels) + " channel(s)");
    }
    printf("\nPorts (COM & LPT)\n");
    printf("%-6s  %-48s  %-7s  %-7s  %s\n", "name", "friendly name", "adapter", "channel", "device instance / driver state");
    int listed = 0;
    for (size_t a = 0; a < plugged.size(); a++) {
        for (int k = 0; k < plugged[a].chip->Channels(); k++) {
            const std::u16string child = session.ChildOf(plugged[a], k);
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
            listed++;
            ok = ok && !name.empty() && kwsim::pnp::StateOf(child) == kwsim::pnp::State::Started;
        }
    }
    printf("%d port(s)\n", listed);
    return session.Finish(ok);
}

}  // namespace tarvosim
