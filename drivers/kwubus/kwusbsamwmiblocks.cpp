// The contents of the bus device's WMI blocks (kwusbsamwmi.h).
#include "kwusbsamwmi.h"

// Each GUID must equal the guid qualifier of its class in kDescription and its row in
// kwusbsamwmi.h; a consumer reading the description finds each class's data by that GUID, so
// changing one place alone separates the class from its block.
const GUID KWUBUS_WMI_TIMING_GUID = {0x54e286e2, 0x9e92, 0x42c3, {0x9f, 0xce, 0xaa, 0x16, 0x15, 0xe4, 0x5f, 0x19}};
const GUID KWUBUS_WMI_PARAMETERS_GUID = {0x00b10a44, 0xc2e1, 0x4cb5, {0x88, 0x2f, 0x4c, 0xfa, 0x74, 0x6d, 0x22, 0x8f}};
const GUID KWUBUS_WMI_SNAPSHOT_GUID = {0x3bbcb9dc, 0x8f83, 0x4777, {0xae, 0x87, 0x3b, 0xd5, 0x0d, 0x47, 0x4e, 0x7b}};
const GUID KWUBUS_WMI_DESCRIPTION_GUID = {0x05901221, 0xd566, 0x11d1, {0xb2, 0xf0, 0x00, 0xa0, 0xc9, 0x06, 0x29, 0x10}};

// One instance each, not expensive, read-only: the blocks report, nothing sets them.
const JnWmiGuidEntry g_KwUBusWmiGuids[KWUBUS_WMI_BLOCKS] = {
    {&KWUBUS_WMI_TIMING_GUID, 1, 0, KWUBUS_WMI_TIMING_SIZE, 1, 0, 0},
    {&KWUBUS_WMI_PARAMETERS_GUID, 1, 0, KWUBUS_WMI_PARAMETERS_SIZE, 1, 0, 0},
    {&KWUBUS_WMI_SNAPSHOT_GUID, 1, 0, KWUBUS_WMI_SNAPSHOT_SIZE, 1, 0, 0},
    {&KWUBUS_WMI_DESCRIPTION_GUID, 1, 0, KWUBUS_WMI_DESCRIPTION_SIZE, 1, 0, 0},
};

namespace {

// Little-endian whatever the build's byte order.
void Put32(PUCHAR p, ULONG value)
{
    // Byte i takes bits 8i to 8i+7, so 0x12345678 is stored as 78 56 34 12 on any host;
    // single-byte stores also work at any offset of the caller's buffer.
    p[0] = (UCHAR)value;
    p[1] = (UCHAR)(value >> 8);
    p[2] = (UCHAR)(value >> 16);
    p[3] = (UCHAR)(value >> 24);
}

// The classes of blocks 0-2 as WMI consumers read them (block 3).
const char kDescription[] = R"MOF(
// KwUBus36: the WMI data blocks of a bus device (one instance each).
[WMI, Dynamic, Provider("WMIProv"),
 Description("Timing and byte counters of the bus device's first channel"),
 guid("{54E286E2-9E92-42C3-9FCE-AA1615E45F19}"), locale("MS\\0x409")]
class KwUBus_ChannelTiming
{
    [key, read] string InstanceName;
    [read] boolean Active;
    [WmiDataId(1), read, Description("Duration of the last data-arrived handler (microseconds)")] uint32 DataArrivedDuration;
    [WmiDataId(2), read, Description("Delay from queuing the last delivery to its start (microseconds)")] uint32 DeliveryDelay;
    [WmiDataId(3), read, Description("Duration of the last delivery (microseconds)")] uint32 DeliveryDuration;
    [WmiDataId(4), read, Description("Time between the last two read completions (milliseconds)")] uint32 ReadInterval;
    [WmiDataId(5), read, Description("Duration of the last read-completion callback (microseconds)")] uint32 ReadCallbackDuration;
    [WmiDataId(6), read, Description("Bytes reported written")] uint32 BytesWritten;
    [WmiDataId(7), read, Description("Raw bytes received")] uint32 BytesReceived;
};

[WMI, Dynamic, Provider("WMIProv"),
 Description("Bus parameters of the bus device's channel"),
 guid("{00B10A44-C2E1-4CB5-882F-4CFA746D228F}"), locale("MS\\0x409")]
class KwUBus_Parameters
{
    [key, read] string InstanceName;
    [read] boolean Active;
    [WmiDataId(1), read] uint32 RxFifoSize;
    [WmiDataId(2), read] uint32 TxFifoSize;
    [WmiDataId(3), read] uint32 MaximumBaudRate;
    [WmiDataId(4), read] uint32 PolicyType;
    [WmiDataId(5), read] uint32 MaximumLatency;
    [WmiDataId(6), read] uint32 MaximumLatencyFineTuning;
    [WmiDataId(7), read] uint32 MaximumLatencySliderPos;
    [WmiDataId(8), read] uint32 LowCpuUsageFineTuning;
};

[WMI, Dynamic, Provider("WMIProv"),
 Description("State of the bus device's first channel"),
 guid("{3BBCB9DC-8F83-4777-AE87-3BD50D474E7B}"), locale("MS\\0x409")]
class KwUBus_ChannelState
{
    [key, read] string InstanceName;
    [read] boolean Active;
    [WmiDataId(1), read] uint32 ReadSize;
    [WmiDataId(2), read] uint32 TransmitTransferSize;
    [WmiDataId(3), read] uint32 LatencyTimer;
    [WmiDataId(4), read] uint32 LineStatus;
    [WmiDataId(5), read] uint32 ModemStatus;
    [WmiDataId(6), read] uint32 TransmitQueueBytes;
    [WmiDataId(7), read] uint32 TransmitNotHeld;
    [WmiDataId(8), read] uint32 ReadNotPaused;
    [WmiDataId(9), read] uint32 ModemControl;
    [WmiDataId(10), read] uint32 FlowControlIndex;
    [WmiDataId(11), read] uint32 Divisor;
    [WmiDataId(12), read] uint32 DataFormat;
    [WmiDataId(13), read] boolean Open;
    [WmiDataId(14), read] uint32 DuplexMode;
    [WmiDataId(15), read] boolean DeliveryInProgress;
    [WmiDataId(16), read] boolean WriteInProgress;
    [WmiDataId(17), read] boolean XoffSent;
    [WmiDataId(18), read] boolean XoffReceived;
};
)MOF";
// sizeof counts the closing zero, so the text and its terminator together must fit 4374 bytes; a
// longer description stops the build until KWUBUS_WMI_DESCRIPTION_SIZE grows, and with it the size
// registered in g_KwUBusWmiGuids.
static_assert(sizeof kDescription <= KWUBUS_WMI_DESCRIPTION_SIZE, "the description fits its block");

}  // namespace

// The buffer must hold KWUBUS_WMI_TIMING_SIZE bytes; it is zeroed before the null test, so a
// missing engine gives 28 zero bytes and nothing the buffer held before survives.
void KwUBusWmiWriteTiming(const FTDI_CHANNEL_TIMING* t, PUCHAR block)
{
    RtlZeroMemory(block, KWUBUS_WMI_TIMING_SIZE);
    if (!t) return;
    // Word i goes to bytes 4i..4i+3 in WmiDataId order: ulReadInterval, the fourth, fills bytes
    // 12..15; reordering this list changes what consumers read under each name.
    const ULONG words[] = {t->ulDataArrivedDuration, t->ulDeliveryDelay,        t->ulDeliveryDuration, t->ulReadInterval,
                           t->ulReadCallbackDuration, t->ulBytesWritten, t->ulBytesReceived};
    // Also guards the hard-coded loop count: a word added to the list without raising the block
    // size fails here instead of being written past 28 bytes.
    static_assert(sizeof words == KWUBUS_WMI_TIMING_SIZE, "block 0 is seven words");
    for (ULONG i = 0; i < 7; i++) Put32(block + 4 * i, words[i]);
}

void KwUBusWmiWriteParameters(const KW_BUS_PARAMETERS* p, PUCHAR block)
{
    RtlZeroMemory(block, KWUBUS_WMI_PARAMETERS_SIZE);
    if (!p) return;
    // Same scheme as block 0, with eight words in KwUBus_Parameters' WmiDataId order 1..8, so
    // ulLowCpuUsageFineTuning ends at bytes 28..31.
    const ULONG words[] = {p->ulRxFifoSize,     p->ulTxFifoSize,
                           p->ulMaximumBaudRate, p->ulPolicyType,
                           p->ulMaximumLatency,  p->ulMaximumLatencyFineTuning,
                           p->ulMaximumLatencySliderPos, p->ulLowCpuUsageFineTuning};
    static_assert(sizeof words == KWUBUS_WMI_PARAMETERS_SIZE, "block 1 is eight words");
    for (ULONG i = 0; i < 8; i++) Put32(block + 4 * i, words[i]);
}

// The 60 bytes: twelve words at 0..47, the open flag at 48 with 49..51 as padding, the duplex word
// at 52..55, and one flag byte each at 56..59; these offsets are literals with no size check, so a
// new word means moving every later offset by hand.
void KwUBusWmiWriteSnapshot(const FTDI_CHANNEL_SNAPSHOT* s, PUCHAR block)
{
    RtlZeroMemory(block, KWUBUS_WMI_SNAPSHOT_SIZE);
    if (!s) return;
    const ULONG words[] = {s->ulRxTransferSize, s->ulTxTransferSize,   s->ulLatency,          s->ulLineStatus,
                           s->ulModemStatus,    s->ulQueuedBytes,      s->ulTransmitNotHeld,  s->ulReadNotPaused,
                           s->ulModemControl,   s->ulFlowControlIndex, s->ulDivisor,          s->ulDataFormat};
    for (ULONG i = 0; i < 12; i++) Put32(block + 4 * i, words[i]);
    // Any nonzero value is written as 1, so consumers only ever see 0 or 1 in a flag byte.
    block[48] = s->bOpen ? 1 : 0;  // 49..51 stay zero
    Put32(block + 52, s->ulDuplexMode);
    block[56] = s->bDeliveryInProgress ? 1 : 0;
    block[57] = s->bWriteInProgress ? 1 : 0;
    block[58] = s->bXoffSent ? 1 : 0;
    block[59] = s->bXoffReceived ? 1 : 0;
}

void KwUBusWmiWriteDescription(PUCHAR block)
{
    RtlZeroMemory(block, KWUBUS_WMI_DESCRIPTION_SIZE);
    // Copies the text without its terminator; since sizeof kDescription fits the block, at least
    // the last byte stays zero from the zeroing above and ends the text.
    RtlCopyMemory(block, kDescription, sizeof kDescription - 1);
}
