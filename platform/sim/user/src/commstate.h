// A DCB and the four settings of the serial driver it stands for, both ways.
#pragma once

#include "kwplat/serial.h"
#include "kwplat/user.h"

namespace kwsim::user {

struct SerialState {
    SERIAL_BAUD_RATE baud;
    SERIAL_LINE_CONTROL line;
    SERIAL_CHARS chars;
    SERIAL_HANDFLOW handFlow;
};

// What GetCommState reports for the driver's settings.
void DcbFromState(const SerialState& state, DCB* dcb);
// The settings SetCommState sends for `dcb`, over the settings in force: what a DCB does
// not describe (the break character, handshake bits set by other means) stays.
SerialState StateFromDcb(const DCB& dcb, const SerialState& current);

}  // namespace kwsim::user
