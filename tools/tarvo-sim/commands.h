// The commands of tarvo-sim. Each boots its own simulated PC, prints what happened in
// virtual time and returns the program's exit code: 0 when nothing was reported (no leak,
// no verifier report) and the run did what it set out to do.
#pragma once

#include <string>
#include <vector>

#include "session.h"

namespace tarvosim {

// An application exchanges a message with itself over COM3, channel A of a four-channel
// adapter with a loop-back plug; the USB traffic it caused is told request by request.
int RunLoopBack(const Options& options);
// The COM ports of the PC with these adapters plugged (1, 2 or 4 channels each), as the
// device manager lists them.
// `attach`: devices on the lines, "1A=modem" (adapter 1, channel A; modem, mouse, mouse3,
// wheel), found by the serial device enumerator and listed under their port.
int ListPorts(const Options& options, const std::vector<int>& adapters, const std::vector<std::string>& attach = {});
// A scenario file: refused with its mistakes before anything runs, else run on its
// timeline; the exit code says whether every expectation held.
int RunScenario(const Options& options, const std::string& path);
// The sample driver loaded, left running and unloaded.
int RunSample(const Options& options);

}  // namespace tarvosim
