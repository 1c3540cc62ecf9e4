// The port's own requests (IOCTL_KWSERIAL_*), beside Windows' IOCTL_SERIAL_* set, and their
// buffers. Applications and the configuration library send them to an open COM port.
#pragma once

#include "kwplat/serial.h"

#define KWSERIAL_IOCTL(function) CTL_CODE(FILE_DEVICE_SERIAL_PORT, function, METHOD_BUFFERED, FILE_ANY_ACCESS)

// Function numbers 0x804 and 0x805 are not used.
#define IOCTL_KWSERIAL_GET_DUPLEX_MODE KWSERIAL_IOCTL(0x800)
#define IOCTL_KWSERIAL_SET_DUPLEX_MODE KWSERIAL_IOCTL(0x801)
#define IOCTL_KWSERIAL_SET_LOOPBACK_MODE KWSERIAL_IOCTL(0x802)
#define IOCTL_KWSERIAL_CLEAR_LOOPBACK_MODE KWSERIAL_IOCTL(0x803)
#define IOCTL_KWSERIAL_READ_EEPROM KWSERIAL_IOCTL(0x806)
#define IOCTL_KWSERIAL_WRITE_EEPROM KWSERIAL_IOCTL(0x807)

// GET and SET_DUPLEX_MODE: the mode (1..5 to set, 0..5 read back) and whether CTS is taken
// as true on an RS-422/485 line.
typedef struct _KWSERIAL_DUPLEX_MODE {
    ULONG DuplexMode;
    BOOLEAN bCtsTrue;
} KWSERIAL_DUPLEX_MODE, *PKWSERIAL_DUPLEX_MODE;

// READ_EEPROM (input: these 8 bytes; output: exactly ulLength bytes) and WRITE_EEPROM
// (input: these 8 bytes followed by exactly ulLength data bytes; no output).
typedef struct _KWSERIAL_EEPROM_REQUEST {
    ULONG ulStartOffset;
    ULONG ulLength;
} KWSERIAL_EEPROM_REQUEST, *PKWSERIAL_EEPROM_REQUEST;

#ifdef __cplusplus
static_assert(sizeof(KWSERIAL_DUPLEX_MODE) == 8, "KWSERIAL_DUPLEX_MODE");
static_assert(sizeof(KWSERIAL_EEPROM_REQUEST) == 8, "KWSERIAL_EEPROM_REQUEST");
static_assert(IOCTL_KWSERIAL_GET_DUPLEX_MODE == 0x001B2000, "IOCTL_KWSERIAL_GET_DUPLEX_MODE");
static_assert(IOCTL_KWSERIAL_WRITE_EEPROM == 0x001B201C, "IOCTL_KWSERIAL_WRITE_EEPROM");
#endif
