// The bus device's four WMI data blocks (one instance each, little-endian, read-only):
//
//   0 {54E286E2-9E92-42C3-9FCE-AA1615E45F19}  28 bytes  timing and byte counters of the first channel
//   1 {00B10A44-C2E1-4CB5-882F-4CFA746D228F}  32 bytes  the bus parameters of the device's channel
//   2 {3BBCB9DC-8F83-4777-AE87-3BD50D474E7B}  60 bytes  state snapshot of the first channel
//   3 {05901221-D566-11D1-B2F0-00A0C9062910} 4374 bytes the description of blocks 0-2
//
// A block with nothing to report (no channel engine, no parameter set applied yet) is all
// zeros: a query always gets a whole block written by the driver, never what the buffer
// held before.
#pragma once

#include "ftdi1port.h"
#include "jnwmi.h"
#include "kwusbsamparameters.h"

#define KWUBUS_WMI_BLOCKS 4
#define KWUBUS_WMI_TIMING_SIZE 28
#define KWUBUS_WMI_PARAMETERS_SIZE 32
#define KWUBUS_WMI_SNAPSHOT_SIZE 60
#define KWUBUS_WMI_DESCRIPTION_SIZE 4374

extern const GUID KWUBUS_WMI_TIMING_GUID;
extern const GUID KWUBUS_WMI_PARAMETERS_GUID;
extern const GUID KWUBUS_WMI_SNAPSHOT_GUID;
extern const GUID KWUBUS_WMI_DESCRIPTION_GUID;  // the binary MOF block's GUID
extern const JnWmiGuidEntry g_KwUBusWmiGuids[KWUBUS_WMI_BLOCKS];

// Block 0: seven words in FTDI_CHANNEL_TIMING's order; zeros without a channel.
void KwUBusWmiWriteTiming(const FTDI_CHANNEL_TIMING* pTiming, PUCHAR pucBlock);
// Block 1: RxFifoSize, TxFifoSize, MaximumBaudRate, PolicyType, MaximumLatency,
// MaximumLatencyFineTuning, MaximumLatencySliderPos, LowCpuUsageFineTuning; zeros
// without a set.
void KwUBusWmiWriteParameters(const KW_BUS_PARAMETERS* pParameters, PUCHAR pucBlock);
// Block 2: twelve words (8- and 16-bit values zero-extended), the open byte and three
// zero bytes, the duplex mode, and four flag bytes; zeros without a channel.
void KwUBusWmiWriteSnapshot(const FTDI_CHANNEL_SNAPSHOT* pSnapshot, PUCHAR pucBlock);
// Block 3: the description, padded with zeros to the block's size.
void KwUBusWmiWriteDescription(PUCHAR pucBlock);
