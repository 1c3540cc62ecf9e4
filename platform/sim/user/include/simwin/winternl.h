// What user mode sees of the native layer: the status-to-error conversion every Win32
// function applies to a failed request.
#pragma once

#include "kwplat/types.h"

extern "C" ULONG NTAPI RtlNtStatusToDosError(NTSTATUS Status);
