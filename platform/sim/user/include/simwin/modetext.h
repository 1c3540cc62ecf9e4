// BuildCommDCB's reading of a mode text on its own, for the simulated PC's tools: the
// same forms and rules (winbase.h's BuildCommDCB), without the calling thread's last
// error, so a tool can check a text before the simulated PC runs or on a thread of its own.
#pragma once

#include <string>

#include "simwin/winbase.h"

namespace kwsim::user {

// False, with `dcb` and `timeouts` (which may be null) unchanged, when the text has a fault.
bool ParseModeText(const std::u16string& text, DCB* dcb, COMMTIMEOUTS* timeouts);
// The same for an 8-bit text (the system's code page, as BuildCommDCBA reads it).
bool ParseModeText(const char* text, DCB* dcb, COMMTIMEOUTS* timeouts);

}  // namespace kwsim::user
