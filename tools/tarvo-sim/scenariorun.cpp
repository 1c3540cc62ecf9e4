#include "commands.h"
namespace tarvosim { int RunScenario(const Options&, const std::string&) { return 2; } }
