// The user-mode include surface: the Win32 API for the package's user-mode programs and
// for applications of the simulated PC. On Windows it is windows.h; on Linux the
// simulated PC's Win32 layer (platform/sim/user), which declares the same names with the
// same values and layouts and runs them on the simulated PC's kernel.
#pragma once

#include "kwplat/types.h"

#if defined(_WIN32)
#  include <windows.h>
#else
#  include "simwin/windows.h"
#endif
