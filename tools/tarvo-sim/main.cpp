// tarvo-sim: the simulated PC on the command line, with the package installed. Without a
// command an application exchanges a message with itself over COM3 through a loop-back
// plug and the USB traffic it caused is printed decoded; `ports` lists the COM ports of
// plugged adapters; `run` plays a scenario file; `sample` runs the sample driver.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "commands.h"
#include "simkernel/sim.h"

namespace {

// The text --help prints above the options.
const char kDescription[] =
    "tarvo-sim: a simulated PC with the Tarvo driver package installed, in virtual time.\n"
    "\n"
    "Without a command, a four-channel adapter is plugged in, a loop-back plug goes into\n"
    "channel A, and an application opens COM3 with the Win32 API, sets 115200 8N1, writes a\n"
    "message and reads it back; then the USB traffic is printed decoded, and the leak and\n"
    "verifier report ends the run.\n"
    "  example:  tarvo-sim\n"
    "            tarvo-sim --run-ms 500 --pcap exchange.pcap\n"
    "\n"
    "Every run ends with the leak and verifier report; the exit code is 0 only when nothing\n"
    "was reported and the run did what it set out to do (1 otherwise, 2 for a bad command\n"
    "line or a refused scenario).";

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{kDescription, "tarvo-sim"};
    // The common options may come after the command too (tarvo-sim run x.yaml --usb-trace):
    // the commands made below inherit this.
    app.fallthrough();
    app.get_formatter()->column_width(30);
    tarvosim::Options options;
    // -1 means "not given": the check on --run-ms rejects negatives, so options.runFor stays unset
    // and each command applies its own default (100 ms for the exchange, 1000 ms for the sample).
    int64_t runMs = -1;
    std::vector<std::string> trace;
    bool sampleFlag = false;

    app.add_option("--run-ms", runMs,
                   "virtual time the port stays open after the exchange (default 100), or the sample driver runs "
                   "(default 1000); in a scenario, the time the run goes on after its last step")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--registry", options.registry, "print this registry subtree before shutdown (repeatable), "
                                                   "e.g. --registry '\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM'");
    app.add_flag("--usb-trace", options.usbTrace, "print the decoded USB traffic at the end of the run");
    app.add_option("--pcap", options.pcap,
                   "write the USB traffic to FILE as a Linux usbmon capture (link type USB_LINUX_MMAPPED) a capture "
                   "reader decodes, e.g. --pcap run.pcap")
        ->type_name("FILE");
    // The comma delimiter splits "7,17" into two entries; their values are checked only after the
    // parse, below.
    app.add_option("--trace", trace,
                   "print the drivers' trace channels (numbers 0-56, comma-separated, or 'all') as the run goes, "
                   "e.g. --trace 7,17")
        ->delimiter(',')
        ->type_name("CHANNELS");
    app.add_flag("--real-time", options.realTime, "let virtual time follow the wall clock instead of jumping ahead");
    app.add_option("--seed", options.seed, "the seed of the run's choices (schedule, the chip's variations)");
    app.add_flag("--sample", sampleFlag, "same as the sample command");

    CLI::App* ports = app.add_subcommand(
        "ports",
        "list the COM ports of the simulated PC as the device manager would: name, friendly name, adapter, channel, "
        "device instance and driver state (problem code), and under a port what the serial device enumerator found "
        "on its line\n  example:  tarvo-sim ports --adapter 4 --adapter 2 --attach 1A=modem --attach 2B=mouse");
    std::vector<int> adapters;
    std::vector<std::string> attach;
    ports->add_option("--attach", attach,
                      "a device on a line before the plug: ADAPTER CHANNEL=KIND, KIND one of modem (a Plug and Play "
                      "modem), mouse, mouse3, wheel; repeatable")
        ->check(CLI::Validator(
            [](std::string& v) {
                // Accepts one adapter digit from 1 to 9, a channel letter from A to D, '=' and a
                // known kind; an empty string means accepted. Whether that adapter and channel
                // exist is left to ListPorts, which skips entries that do not fit.
                return v.size() > 3 && v[0] >= '1' && v[0] <= '9' && v[1] >= 'A' && v[1] <= 'D' && v[2] == '=' &&
                               (v.substr(3) == "modem" || v.substr(3) == "mouse" || v.substr(3) == "mouse3" ||
                                v.substr(3) == "wheel")
                           ? std::string()
                           : "expected ADAPTER CHANNEL=KIND, e.g. 1A=modem";
            },
            "1A=modem"))
        ->type_name("AC=KIND");
    // Only 1, 2 or 4 channels are accepted; other numbers end in a parse error and exit code 2.
    ports->add_option("--adapter", adapters, "plug an adapter with this many channels (1, 2 or 4); repeatable")
        ->check(CLI::IsMember({1, 2, 4}))
        ->type_name("CHANNELS");

    CLI::App* run = app.add_subcommand(
        "run",
        "play a scenario file (YAML; see tools/tarvo-sim/README.md): adapters plugged and unplugged, cables, "
        "scripted peers, applications and their expectations; a mistake in the file is refused before anything "
        "runs\n  example:  tarvo-sim run tools/tarvo-sim/scenarios/modem.yaml --usb-trace");
    std::string scenario;
    // The file has to exist at parse time, so a missing path is a command-line error (2) rather
    // than a refused scenario.
    run->add_option("SCENARIO", scenario, "the scenario file")->required()->check(CLI::ExistingFile);

    CLI::App* sample = app.add_subcommand("sample", "load the sample driver, let it run, unload it\n  example:  tarvo-sim sample --run-ms 2000");

    try {
        // CLI11 reports --help as a ParseError too, which is why app.exit's own result is used to
        // tell it from a real mistake.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help is not a mistake; anything else is a bad command line.
        return app.exit(e) == 0 ? 0 : 2;
    }

    // Milliseconds become virtual ticks through kMs.
    if (runMs >= 0) options.runFor = runMs * kwsim::kMs;
    for (const std::string& t : trace) {
        if (t == "all") {
            // -1 in the set stands for every channel; "all" may appear alongside numbers.
            options.traceChannels.insert(-1);
            continue;
        }
        char* end = nullptr;
        const long channel = strtol(t.c_str(), &end, 10);
        // The end pointer catches trailing text such as "7x", and an empty entry is rejected
        // outright; any bad entry stops the run with exit code 2 before anything boots.
        if (t.empty() || *end || channel < 0 || channel > 56) {
            fprintf(stderr, "--trace: '%s' is not a trace channel (0 to 56, or all)\n", t.c_str());
            return 2;
        }
        options.traceChannels.insert(int(channel));
    }
    // Precedence: ports, then run, then sample or --sample, and otherwise the loop-back exchange,
    // so --sample alongside ports still lists ports.
    if (ports->parsed()) {
        // Without --adapter, one four-channel adapter is plugged.
        if (adapters.empty()) adapters = {4};
        return tarvosim::ListPorts(options, adapters, attach);
    }
    if (run->parsed()) return tarvosim::RunScenario(options, scenario);
    if (sample->parsed() || sampleFlag) return tarvosim::RunSample(options);
    return tarvosim::RunLoopBack(options);
}
