// The port's WMI data blocks (one instance each, little-endian, read-only):
//
//   0 MSSerial_PortName               {A0EC11A8-B16C-11D1-BD98-00A0C906BE2D}  the COM name, counted
//   1 MSSerial_CommInfo               {EDB16A62-B16C-11D1-BD98-00A0C906BE2D}  64 bytes
//   2 MSSerial_HardwareConfiguration  {270B9B86-B16D-11D1-BD98-00A0C906BE2D}  40 bytes
//   3 MSSerial_PerformanceInformation {56415ACC-B16D-11D1-BD98-00A0C906BE2D}  24 bytes
//   4 MSSerial_CommProperties         {8209EC2A-2D6B-11D2-BA49-00A0C9062910}  64 bytes
//   5 receive timing and byte counts  {A16071A1-FF65-4830-9513-CFD862600100}  12 bytes
//   6 the port configuration          {848B61D3-3F3B-4343-AD13-56542E259353} 100 bytes
//   7 line snapshot                   {41AFEF2A-2ED2-4D2C-A45F-6A8AC3BBBC1F}  16 bytes
//
// The MSSerial blocks are the classes Windows' own WMI description of serial ports declares
// (wmicore), so WMI consumers read them without a description from this driver. The port's
// own blocks 5-7 would need the driver's compiled MOF (the binary MOF data block); the
// build has no MOF compiler, so the driver registers no such block and consumers read 5-7
// by GUID.
#pragma once

#include "jnwmi.h"
#include "vcp.h"

#define KWUVCP_WMI_BLOCKS 8
#define KWUVCP_WMI_COMM_INFO_SIZE 64
#define KWUVCP_WMI_HARDWARE_SIZE 40
#define KWUVCP_WMI_PERFORMANCE_SIZE 24
#define KWUVCP_WMI_PROPERTIES_SIZE 64
#define KWUVCP_WMI_TIMING_SIZE 12
#define KWUVCP_WMI_CONFIGURATION_SIZE 100
#define KWUVCP_WMI_SNAPSHOT_SIZE 16

extern const GUID KWUVCP_WMI_PORT_NAME_GUID;
extern const GUID KWUVCP_WMI_COMM_INFO_GUID;
extern const GUID KWUVCP_WMI_HARDWARE_GUID;
extern const GUID KWUVCP_WMI_PERFORMANCE_GUID;
extern const GUID KWUVCP_WMI_PROPERTIES_GUID;
extern const GUID KWUVCP_WMI_TIMING_GUID;
extern const GUID KWUVCP_WMI_CONFIGURATION_GUID;
extern const GUID KWUVCP_WMI_SNAPSHOT_GUID;
extern const JnWmiGuidEntry g_KwUVcpWmiGuids[KWUVCP_WMI_BLOCKS];

// Block 1 from the port's settings and parameters (the maximum rate 115200 without them)
// and whether it is open.
void KwUVcpWmiWriteCommInfo(const CVCP& vcp, BOOLEAN bOpened, PUCHAR pucBlock);
// Block 6 from a parameter set.
void KwUVcpWmiWriteConfiguration(const CVcpParameters& parameters, ULONG ulPortType, PUCHAR pucBlock);
