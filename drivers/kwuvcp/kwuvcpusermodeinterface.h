// CKwUVcpUserModeInterface: the port's parameter set as the framework keeps it: the 33
// values of CVcpParameters declared as an information set (one REG_DWORD each, in block
// order), stored by the user-mode interface in the port's "UI1" key with its "Default"
// copy, and exchanged with the property pages as one block of 33 little-endian words.
//
// The set is the interface's working copy; the port object keeps its own copy of the
// values it runs with, replaced only when it accepts a set (CVCP::m_UserModeInterface).
#pragma once

#include "jninformationset.h"
#include "vcpparameters.h"

// The class of the port's user-mode interface.
// {429D4669-CDFF-4B62-B0DC-BDCEA76ABD31}
const GUID KWUVCP_USER_MODE_INTERFACE_GUID = {0x429d4669, 0xcdff, 0x4b62, {0xb0, 0xdc, 0xbd, 0xce, 0xa7, 0x6a, 0xbd, 0x31}};

class CKwUVcpUserModeInterface : public CJnRegistryInformationSet, public CVcpParameters {
public:
    // `valid` false when an item could not be declared (the set is then deleted).
    explicit CKwUVcpUserModeInterface(bool& valid);
};
