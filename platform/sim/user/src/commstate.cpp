/*
 * Converts between a DCB and the four driver settings it maps to: baud rate, line control, special
 * characters and handshake/flow. DcbFromState builds a whole DCB from the settings. StateFromDcb
 * starts from the settings in force and overwrites only what a DCB describes, so a caller reads
 * the current settings first and sends back the merged result. The two masks below mark which
 * ControlHandShake and FlowReplace bits belong to the DCB; StateFromDcb clears and rebuilds those,
 * and every other bit keeps the driver's value.
 */
#include "commstate.h"

#include <cstring>

namespace kwsim::user {

namespace {

// The handshake and flow bits a DCB describes.
constexpr ULONG kDcbControl =
    SERIAL_DTR_MASK | SERIAL_CTS_HANDSHAKE | SERIAL_DSR_HANDSHAKE | SERIAL_DSR_SENSITIVITY | SERIAL_ERROR_ABORT;
// FlowReplace bits outside this mask, such as those of the break character, are never touched by
// StateFromDcb.
constexpr ULONG kDcbFlow = SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE | SERIAL_ERROR_CHAR | SERIAL_NULL_STRIPPING |
                           SERIAL_RTS_MASK | SERIAL_XOFF_CONTINUE;

}  // namespace

void DcbFromState(const SerialState& s, DCB* dcb)
{
    // Zeroing first leaves every DCB field not assigned below at 0.
    memset(dcb, 0, sizeof *dcb);
    dcb->DCBlength = sizeof *dcb;
    dcb->BaudRate = s.baud.BaudRate;
    // Windows' serial drivers only know binary mode, and parity is checked whenever the
    // frame has a parity bit.
    dcb->fBinary = 1;
    dcb->fParity = 1;
    const ULONG control = s.handFlow.ControlHandShake;
    const ULONG flow = s.handFlow.FlowReplace;
    dcb->fOutxCtsFlow = (control & SERIAL_CTS_HANDSHAKE) != 0;
    dcb->fOutxDsrFlow = (control & SERIAL_DSR_HANDSHAKE) != 0;
    // A DTR field that is neither SERIAL_DTR_CONTROL nor SERIAL_DTR_HANDSHAKE, including 0,
    // reports DTR_CONTROL_DISABLE.
    switch (control & SERIAL_DTR_MASK) {
    case SERIAL_DTR_CONTROL: dcb->fDtrControl = DTR_CONTROL_ENABLE; break;
    case SERIAL_DTR_HANDSHAKE: dcb->fDtrControl = DTR_CONTROL_HANDSHAKE; break;
    default: dcb->fDtrControl = DTR_CONTROL_DISABLE; break;
    }
    dcb->fDsrSensitivity = (control & SERIAL_DSR_SENSITIVITY) != 0;
    dcb->fAbortOnError = (control & SERIAL_ERROR_ABORT) != 0;
    dcb->fTXContinueOnXoff = (flow & SERIAL_XOFF_CONTINUE) != 0;
    dcb->fOutX = (flow & SERIAL_AUTO_TRANSMIT) != 0;
    dcb->fInX = (flow & SERIAL_AUTO_RECEIVE) != 0;
    dcb->fErrorChar = (flow & SERIAL_ERROR_CHAR) != 0;
    dcb->fNull = (flow & SERIAL_NULL_STRIPPING) != 0;
    switch (flow & SERIAL_RTS_MASK) {
    case SERIAL_RTS_CONTROL: dcb->fRtsControl = RTS_CONTROL_ENABLE; break;
    case SERIAL_RTS_HANDSHAKE: dcb->fRtsControl = RTS_CONTROL_HANDSHAKE; break;
    case SERIAL_TRANSMIT_TOGGLE: dcb->fRtsControl = RTS_CONTROL_TOGGLE; break;
    default: dcb->fRtsControl = RTS_CONTROL_DISABLE; break;
    }
    // The driver's limits are ULONG and the DCB's are WORD, so only the low 16 bits survive:
    // 0x12345 reads back as 0x2345.
    dcb->XonLim = WORD(s.handFlow.XonLimit);
    dcb->XoffLim = WORD(s.handFlow.XoffLimit);
    dcb->ByteSize = s.line.WordLength;
    dcb->Parity = s.line.Parity;
    dcb->StopBits = s.line.StopBits;
    // The driver keeps these characters as UCHAR; they are converted to the DCB's char fields
    // here, and StateFromDcb converts them back.
    dcb->XonChar = char(s.chars.XonChar);
    dcb->XoffChar = char(s.chars.XoffChar);
    dcb->ErrorChar = char(s.chars.ErrorChar);
    dcb->EofChar = char(s.chars.EofChar);
    dcb->EvtChar = char(s.chars.EventChar);
}

SerialState StateFromDcb(const DCB& dcb, const SerialState& current)
{
    SerialState s = current;
    s.baud.BaudRate = dcb.BaudRate;
    s.line.WordLength = dcb.ByteSize;
    s.line.Parity = dcb.Parity;
    s.line.StopBits = dcb.StopBits;
    s.chars.XonChar = UCHAR(dcb.XonChar);
    s.chars.XoffChar = UCHAR(dcb.XoffChar);
    s.chars.ErrorChar = UCHAR(dcb.ErrorChar);
    s.chars.EofChar = UCHAR(dcb.EofChar);
    s.chars.EventChar = UCHAR(dcb.EvtChar);

    // Clearing the DCB-owned bits first is what lets a false DCB flag turn a bit off. For example,
    // with SERIAL_DTR_HANDSHAKE in force and fDtrControl = DTR_CONTROL_DISABLE, the mask clears it
    // and nothing below sets it again.
    ULONG control = current.handFlow.ControlHandShake & ~kDcbControl;
    ULONG flow = current.handFlow.FlowReplace & ~kDcbFlow;
    if (dcb.fDtrControl == DTR_CONTROL_ENABLE) control |= SERIAL_DTR_CONTROL;
    if (dcb.fDtrControl == DTR_CONTROL_HANDSHAKE) control |= SERIAL_DTR_HANDSHAKE;
    if (dcb.fOutxCtsFlow) control |= SERIAL_CTS_HANDSHAKE;
    if (dcb.fOutxDsrFlow) control |= SERIAL_DSR_HANDSHAKE;
    if (dcb.fDsrSensitivity) control |= SERIAL_DSR_SENSITIVITY;
    if (dcb.fAbortOnError) control |= SERIAL_ERROR_ABORT;
    if (dcb.fOutX) flow |= SERIAL_AUTO_TRANSMIT;
    if (dcb.fInX) flow |= SERIAL_AUTO_RECEIVE;
    if (dcb.fErrorChar) flow |= SERIAL_ERROR_CHAR;
    if (dcb.fNull) flow |= SERIAL_NULL_STRIPPING;
    if (dcb.fTXContinueOnXoff) flow |= SERIAL_XOFF_CONTINUE;
    // RTS_CONTROL_DISABLE and any other value add no RTS bit, so the cleared mask leaves RTS off.
    switch (dcb.fRtsControl) {
    case RTS_CONTROL_ENABLE: flow |= SERIAL_RTS_CONTROL; break;
    case RTS_CONTROL_HANDSHAKE: flow |= SERIAL_RTS_HANDSHAKE; break;
    case RTS_CONTROL_TOGGLE: flow |= SERIAL_TRANSMIT_TOGGLE; break;
    default: break;
    }
    s.handFlow.ControlHandShake = control;
    s.handFlow.FlowReplace = flow;
    s.handFlow.XonLimit = dcb.XonLim;
    s.handFlow.XoffLimit = dcb.XoffLim;
    return s;
}

}  // namespace kwsim::user
