// Every serial request an application can send to an open COM port of KwUSer36, through
// its handle: each row with exact, short and long buffers; the port's own requests; the
// internal requests of drivers above the port; and the refusals a removal must survive.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kwplat/serial.h"
#include "kwuvcpioctl.h"
#include "portmachine.h"
#include "simkernel/app.h"
#include "simkernel/wmi.h"
#include "kwuvcpwmi.h"

namespace kwsim::test {
namespace {

// Copies the raw bytes of a value into a vector, used both to build request inputs and to compare
// outputs byte for byte against the structure that was set.
template <class T>
std::vector<uint8_t> B(const T& value)
{
    std::vector<uint8_t> out(sizeof value);
    memcpy(out.data(), &value, sizeof value);
    return out;
}

// Each test starts from a one-channel adapter whose port is started and already opened through its
// DOS name, so every request below goes through an application's handle; TearDown closes the
// handle only if a test has not closed it itself.
class KwUSer36Requests : public PortMachineTest {
protected:
    void SetUp() override
    {
        PortMachineTest::SetUp();
        dev = Plug(1);
        ASSERT_NE(dev, nullptr);
        child = ChildOf(dev, 0);
        ASSERT_EQ(pnp::StateOf(child), pnp::State::Started) << "problem " << pnp::ProblemOf(child);
        ASSERT_EQ(port.Open(u"\\??\\" + PortNameOf(child)), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        if (port.IsOpen()) port.Close();
        PortMachineTest::TearDown();
    }
    // Sends one request through the open handle and returns its status and information. The output
    // buffer is pre-filled with 0xA5, so bytes the driver did not write stay visible. An empty
    // input or a zero output length is passed as a null pointer. When asked, the whole buffer, not
    // just the reported bytes, is copied out, so comparing it against B(value) also checks its
    // length.
    AppResult Ioctl(ULONG code, const std::vector<uint8_t>& in, ULONG outLength, std::vector<uint8_t>* out = nullptr)
    {
        std::vector<uint8_t> buffer(outLength, 0xA5);
        AppResult r = port.Ioctl(code, in.empty() ? nullptr : in.data(), ULONG(in.size()),
                                 outLength ? buffer.data() : nullptr, outLength);
        if (out) *out = buffer;
        return r;
    }

    PluggedDevice* dev = nullptr;
    std::u16string child;
    AppFile port;
};

// The rows whose sizes and statuses do not depend on the line: the input that is valid
// for the row (its length the minimum), the minimum output, and the information a
// success reports.
struct Row {
    const char* name;
    ULONG code;
    std::vector<uint8_t> input;
    // Zero for the set rows, which return nothing, and equal to information for the get rows; one
    // byte less is then expected to be refused.
    ULONG output;
    ULONG information;
};

std::vector<Row> Rows()
{
    // Hand flow with DTR and RTS under control and no handshake; the special characters use the
    // usual XON 0x11 and XOFF 0x13.
    SERIAL_HANDFLOW handFlow = {SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, 0, 0};
    SERIAL_CHARS chars = {0, 0, 0, 0, 0x11, 0x13};
    SERIAL_QUEUE_SIZE queue = {4096, 4096};
    // The rows run in order on the same open port, each three times, so a row's set stays in force
    // for the rows after it. The output sizes are the serial structures' sizes, e.g. 20 for five
    // ULONG timeouts, 3 for the three-byte line control, and 64 for the properties.
    return {
        {"SET_BAUD_RATE", IOCTL_SERIAL_SET_BAUD_RATE, B(SERIAL_BAUD_RATE{19200}), 0, 0},
        {"SET_QUEUE_SIZE", IOCTL_SERIAL_SET_QUEUE_SIZE, B(queue), 0, 0},
        {"SET_LINE_CONTROL", IOCTL_SERIAL_SET_LINE_CONTROL, B(SERIAL_LINE_CONTROL{STOP_BIT_1, NO_PARITY, 8}), 0, 0},
        {"SET_BREAK_ON", IOCTL_SERIAL_SET_BREAK_ON, {}, 0, 0},
        {"SET_BREAK_OFF", IOCTL_SERIAL_SET_BREAK_OFF, {}, 0, 0},
        {"IMMEDIATE_CHAR", IOCTL_SERIAL_IMMEDIATE_CHAR, {'x'}, 0, 0},
        {"SET_TIMEOUTS", IOCTL_SERIAL_SET_TIMEOUTS, B(SERIAL_TIMEOUTS{10, 2, 100, 1, 50}), 0, 0},
        {"GET_TIMEOUTS", IOCTL_SERIAL_GET_TIMEOUTS, {}, 20, 20},
        {"SET_DTR", IOCTL_SERIAL_SET_DTR, {}, 0, 0},
        {"CLR_DTR", IOCTL_SERIAL_CLR_DTR, {}, 0, 0},
        {"RESET_DEVICE", IOCTL_SERIAL_RESET_DEVICE, {}, 0, 0},
        {"SET_RTS", IOCTL_SERIAL_SET_RTS, {}, 0, 0},
        {"CLR_RTS", IOCTL_SERIAL_CLR_RTS, {}, 0, 0},
        {"SET_XOFF", IOCTL_SERIAL_SET_XOFF, {}, 0, 0},
        {"SET_XON", IOCTL_SERIAL_SET_XON, {}, 0, 0},
        {"GET_WAIT_MASK", IOCTL_SERIAL_GET_WAIT_MASK, {}, 4, 4},
        {"SET_WAIT_MASK", IOCTL_SERIAL_SET_WAIT_MASK, B(ULONG(SERIAL_EV_RXCHAR)), 0, 0},
        {"PURGE", IOCTL_SERIAL_PURGE, B(ULONG(SERIAL_PURGE_RXCLEAR | SERIAL_PURGE_TXCLEAR)), 0, 0},
        {"GET_BAUD_RATE", IOCTL_SERIAL_GET_BAUD_RATE, {}, 4, 4},
        {"GET_LINE_CONTROL", IOCTL_SERIAL_GET_LINE_CONTROL, {}, 3, 3},
        {"GET_CHARS", IOCTL_SERIAL_GET_CHARS, {}, 6, 6},
        {"SET_CHARS", IOCTL_SERIAL_SET_CHARS, B(chars), 0, 0},
        {"GET_HANDFLOW", IOCTL_SERIAL_GET_HANDFLOW, {}, 16, 16},
        {"SET_HANDFLOW", IOCTL_SERIAL_SET_HANDFLOW, B(handFlow), 0, 0},
        {"GET_MODEMSTATUS", IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4, 4},
        {"GET_COMMSTATUS", IOCTL_SERIAL_GET_COMMSTATUS, {}, 20, 20},
        {"GET_PROPERTIES", IOCTL_SERIAL_GET_PROPERTIES, {}, 64, 64},
        {"GET_DTRRTS", IOCTL_SERIAL_GET_DTRRTS, {}, 4, 4},
        {"LSRMST_INSERT", IOCTL_SERIAL_LSRMST_INSERT, {0}, 0, 0},
        {"CONFIG_SIZE", IOCTL_SERIAL_CONFIG_SIZE, {}, 4, 4},
        {"GET_STATS", IOCTL_SERIAL_GET_STATS, {}, 24, 24},
        {"CLEAR_STATS", IOCTL_SERIAL_CLEAR_STATS, {}, 0, 0},
        {"GET_MODEM_CONTROL", IOCTL_SERIAL_GET_MODEM_CONTROL, {}, 4, 4},
        {"SET_MODEM_CONTROL", IOCTL_SERIAL_SET_MODEM_CONTROL, B(ULONG(SERIAL_MCR_DTR | SERIAL_MCR_RTS)), 0, 0},
        {"SET_FIFO_CONTROL", IOCTL_SERIAL_SET_FIFO_CONTROL, {SERIAL_FIFO_ENABLE}, 0, 0},
        {"KWSERIAL_GET_DUPLEX_MODE", IOCTL_KWSERIAL_GET_DUPLEX_MODE, {}, 8, 8},
    };
}

// For each row: exact buffers succeed with the row's information; one byte short on either side is
// refused with STATUS_BUFFER_TOO_SMALL and information 0; 8 bytes to spare gives the exact answer
// again. Example: GET_BAUD_RATE with an output of 4 reports 4, with 3 it is refused, and with 12
// it reports 4.
TEST_F(KwUSer36Requests, EveryRowWithExactShortAndLongBuffers)
{
    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.name);
        const ULONG in = ULONG(row.input.size());
        AppResult r = Ioctl(row.code, row.input, row.output);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.information, row.information);
        if (in) {
            // Only reached for rows with an input, so end() - 1 never goes before begin().
            std::vector<uint8_t> shortInput(row.input.begin(), row.input.end() - 1);
            r = Ioctl(row.code, shortInput, row.output);
            EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL) << "input of " << in - 1;
            EXPECT_EQ(r.information, 0u);
        }
        if (row.output) {
            r = Ioctl(row.code, row.input, row.output - 1);
            EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL) << "output of " << row.output - 1;
            EXPECT_EQ(r.information, 0u);
        }
        // Room to spare: the same answer. (SET_TIMEOUTS takes an output only as room for
        // all of the timeouts: that case is its own test.)
        std::vector<uint8_t> longInput = row.input;
        // Zero-padded to 8 bytes more: IMMEDIATE_CHAR's single 'x' becomes 9 bytes.
        longInput.resize(in + 8, 0);
        std::vector<uint8_t> out;
        // An output on SET_TIMEOUTS makes it return the timeouts with information 20, not the
        // row's 0, so the long-buffer case gives it no output.
        r = Ioctl(row.code, longInput, row.code == IOCTL_SERIAL_SET_TIMEOUTS ? 0 : row.output + 8, &out);
        EXPECT_EQ(r.status, STATUS_SUCCESS) << "long buffers";
        EXPECT_EQ(r.information, row.information) << "long buffers";
    }
}

// Each set is read back through its get, as bytes, so a field in the wrong place or of the wrong
// width fails.
TEST_F(KwUSer36Requests, WhatTheGetsReturnIsWhatTheSetsGave)
{
    ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_BAUD_RATE, B(SERIAL_BAUD_RATE{57600}), 0).status, STATUS_SUCCESS);
    std::vector<uint8_t> out;
    ASSERT_EQ(Ioctl(IOCTL_SERIAL_GET_BAUD_RATE, {}, 4, &out).status, STATUS_SUCCESS);
    EXPECT_EQ(out, B(ULONG(57600)));

    SERIAL_TIMEOUTS timeouts = {7, 3, 300, 2, 40};
    ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_TIMEOUTS, B(timeouts), 0).status, STATUS_SUCCESS);
    ASSERT_EQ(Ioctl(IOCTL_SERIAL_GET_TIMEOUTS, {}, 20, &out).status, STATUS_SUCCESS);
    EXPECT_EQ(out, B(timeouts));

    // DTR after SET_DTR alone: 1.
    ASSERT_EQ(Ioctl(IOCTL_SERIAL_CLR_RTS, {}, 0).status, STATUS_SUCCESS);
    // RTS was cleared first, so the DTR/RTS state is expected to hold the DTR bit alone.
    ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_DTR, {}, 0).status, STATUS_SUCCESS);
    ASSERT_EQ(Ioctl(IOCTL_SERIAL_GET_DTRRTS, {}, 4, &out).status, STATUS_SUCCESS);
    EXPECT_EQ(out, B(ULONG(SERIAL_DTR_STATE)));
    // The chip's host-side lines must follow as well, not only the value the port reports.
    EXPECT_TRUE(chip->Channel(0).GetState().host.dtr);
    EXPECT_FALSE(chip->Channel(0).GetState().host.rts);

    // Configuration size 0: the port has no provider data.
    ASSERT_EQ(Ioctl(IOCTL_SERIAL_CONFIG_SIZE, {}, 4, &out).status, STATUS_SUCCESS);
    EXPECT_EQ(out, B(ULONG(0)));
}

// The 20-byte output receives the timeouts just stored, here 1..5.
TEST_F(KwUSer36Requests, SetTimeoutsGivesTheStoredTimeoutsBackOnlyWhole)
{
    SERIAL_TIMEOUTS timeouts = {1, 2, 3, 4, 5};
    std::vector<uint8_t> out;
    AppResult r = Ioctl(IOCTL_SERIAL_SET_TIMEOUTS, B(timeouts), 20, &out);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 20u);
    EXPECT_EQ(out, B(timeouts));
    // An output of 1..19 bytes cannot hold them: refused, and nothing applied.
    SERIAL_TIMEOUTS other = {9, 9, 9, 9, 9};
    // 1 and 19 are the two ends of the range too small to hold the five ULONGs.
    for (ULONG length : {1u, 19u}) {
        r = Ioctl(IOCTL_SERIAL_SET_TIMEOUTS, B(other), length, &out);
        EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL) << length;
        EXPECT_EQ(r.information, 0u);
    }
    // The refused calls must not have applied {9, 9, 9, 9, 9}: the first timeouts are still
    // stored.
    ASSERT_EQ(Ioctl(IOCTL_SERIAL_GET_TIMEOUTS, {}, 20, &out).status, STATUS_SUCCESS);
    EXPECT_EQ(out, B(timeouts));
}

TEST_F(KwUSer36Requests, RefusedAndUnknownCodes)
{
    struct Case {
        const char* name;
        ULONG code;
        std::vector<uint8_t> input;
        ULONG output;
        NTSTATUS status;
    };
    // Duplex modes 0 and 6 are both expected to be refused as invalid parameters.
    KWSERIAL_DUPLEX_MODE duplex0 = {0, FALSE}, duplex6 = {6, FALSE};
    KWSERIAL_EEPROM_REQUEST read16 = {0, 16};
    // The write request is padded with 0x55 to 12 bytes. The cases expect 11 bytes to be refused,
    // 13 bytes to be refused, and 12 bytes to pass the length check; so do 7 and 8 bytes of a read
    // request.
    std::vector<uint8_t> write4 = B(KWSERIAL_EEPROM_REQUEST{0, 4});
    write4.resize(12, 0x55);
    std::vector<uint8_t> write4Long = write4;
    write4Long.push_back(0);
    const Case cases[] = {
        {"GET_COMMCONFIG", IOCTL_SERIAL_GET_COMMCONFIG, {}, 64, STATUS_NOT_SUPPORTED},
        {"SET_COMMCONFIG", IOCTL_SERIAL_SET_COMMCONFIG, std::vector<uint8_t>(64), 0, STATUS_NOT_SUPPORTED},
        {"0x001B2010", 0x001B2010, {}, 0, STATUS_NOT_SUPPORTED},
        {"0x001B2014", 0x001B2014, {}, 0, STATUS_NOT_SUPPORTED},
        {"function 0x7FF", CTL_CODE(FILE_DEVICE_SERIAL_PORT, 0x7FF, METHOD_BUFFERED, FILE_ANY_ACCESS), {}, 0,
         STATUS_NOT_SUPPORTED},
        {"SET_DUPLEX_MODE 0", IOCTL_KWSERIAL_SET_DUPLEX_MODE, B(duplex0), 0, STATUS_INVALID_PARAMETER},
        {"SET_DUPLEX_MODE 6", IOCTL_KWSERIAL_SET_DUPLEX_MODE, B(duplex6), 0, STATUS_INVALID_PARAMETER},
        {"SET_DUPLEX_MODE short", IOCTL_KWSERIAL_SET_DUPLEX_MODE, std::vector<uint8_t>(7), 0, STATUS_BUFFER_TOO_SMALL},
        // The EEPROM requests want their lengths exactly.
        {"READ_EEPROM into 32 bytes", IOCTL_KWSERIAL_READ_EEPROM, B(read16), 32, STATUS_BUFFER_TOO_SMALL},
        {"READ_EEPROM into 15 bytes", IOCTL_KWSERIAL_READ_EEPROM, B(read16), 15, STATUS_BUFFER_TOO_SMALL},
        {"READ_EEPROM short request", IOCTL_KWSERIAL_READ_EEPROM, std::vector<uint8_t>(7), 16, STATUS_BUFFER_TOO_SMALL},
        {"WRITE_EEPROM one byte more", IOCTL_KWSERIAL_WRITE_EEPROM, write4Long, 0, STATUS_BUFFER_TOO_SMALL},
        {"WRITE_EEPROM with an output", IOCTL_KWSERIAL_WRITE_EEPROM, write4, 4, STATUS_BUFFER_TOO_SMALL},
        {"WRITE_EEPROM short", IOCTL_KWSERIAL_WRITE_EEPROM, std::vector<uint8_t>(11), 0, STATUS_BUFFER_TOO_SMALL},
        // The chip of this adapter offers neither EEPROM access nor an internal loop-back
        // through the bus driver.
        {"SET_LOOPBACK_MODE", IOCTL_KWSERIAL_SET_LOOPBACK_MODE, {}, 0, STATUS_NOT_IMPLEMENTED},
        {"CLEAR_LOOPBACK_MODE", IOCTL_KWSERIAL_CLEAR_LOOPBACK_MODE, {}, 0, STATUS_NOT_IMPLEMENTED},
        {"READ_EEPROM exact", IOCTL_KWSERIAL_READ_EEPROM, B(read16), 16, STATUS_NOT_IMPLEMENTED},
        {"WRITE_EEPROM exact", IOCTL_KWSERIAL_WRITE_EEPROM, write4, 0, STATUS_NOT_IMPLEMENTED},
    };
    // Every refusal, whatever its kind, must report information 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppResult r = Ioctl(c.code, c.input, c.output);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.information, 0u);
    }
    // The port still answers.
    EXPECT_EQ(Ioctl(IOCTL_SERIAL_GET_BAUD_RATE, {}, 4).status, STATUS_SUCCESS);
}

// SERIAL_XOFF_COUNTER is 12 bytes (a ULONG timeout, a LONG counter and the character, padded), so
// 11 bytes are short.
TEST_F(KwUSer36Requests, XoffCounter)
{
    // Short input: refused and never queued.
    AppResult r = Ioctl(IOCTL_SERIAL_XOFF_COUNTER, std::vector<uint8_t>(11), 0);
    EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
    // A negative counter is invalid.
    r = Ioctl(IOCTL_SERIAL_XOFF_COUNTER, B(SERIAL_XOFF_COUNTER{1000, -1, 0x13}), 0);
    EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
    // A counter of 0 has nothing to count: done at once.
    r = Ioctl(IOCTL_SERIAL_XOFF_COUNTER, B(SERIAL_XOFF_COUNTER{1000, 0, 0x13}), 0);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    // A counter waits in the write queue and ends with its time-out (virtual time).
    int64_t start = Now();
    // With nothing arriving on the line, a counter of 10 never reaches zero. The request ends when
    // its 200 ms run out, and at least that much virtual time has passed.
    r = Ioctl(IOCTL_SERIAL_XOFF_COUNTER, B(SERIAL_XOFF_COUNTER{200, 10, 0x13}), 0);
    EXPECT_EQ(r.status, STATUS_SERIAL_COUNTER_TIMEOUT);
    EXPECT_GE(Now() - start, 200 * kMs);
}

// The handle is closed first to show that the internal requests, sent to the child's stack, need
// no application handle.
TEST_F(KwUSer36Requests, InternalRequestsOfDriversAbove)
{
    // Drivers above the port ask for and restore the basic settings whether or not an
    // application has the port open.
    port.Close();
    SERIAL_BASIC_SETTINGS settings;
    AppResult r = SendInternal(child, IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS, nullptr, 0, &settings, sizeof settings);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, sizeof settings);
    // A one-byte-short output is refused just as for the application's requests; a short input to
    // RESTORE_SETTINGS below is refused the same way.
    r = SendInternal(child, IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS, nullptr, 0, &settings, sizeof settings - 1);
    EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
    r = SendInternal(child, IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS, &settings, sizeof settings, nullptr, 0);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    r = SendInternal(child, IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS, &settings, sizeof settings - 1, nullptr, 0);
    EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
    ULONG any = 0;
    // Wait-wake and the unknown internal function 0x55 are both answered with
    // STATUS_NOT_SUPPORTED.
    r = SendInternal(child, IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE, &any, sizeof any, nullptr, 0);
    EXPECT_EQ(r.status, STATUS_NOT_SUPPORTED);
    r = SendInternal(child, CTL_CODE(FILE_DEVICE_SERIAL_PORT, 0x55, METHOD_BUFFERED, FILE_ANY_ACCESS), &any, sizeof any,
                     nullptr, 0);
    EXPECT_EQ(r.status, STATUS_NOT_SUPPORTED);
}

// The port opens exclusively. A second open while the first handle is held is denied and leaves
// the first handle working.
TEST_F(KwUSer36Requests, ASecondOpenIsRefusedAndTheFirstKeepsWorking)
{
    AppFile second;
    EXPECT_EQ(second.Open(u"\\??\\" + PortNameOf(child)), STATUS_ACCESS_DENIED);
    EXPECT_EQ(Ioctl(IOCTL_SERIAL_SET_BAUD_RATE, B(SERIAL_BAUD_RATE{38400}), 0).status, STATUS_SUCCESS);
    // The chip's rate is checked as above 38000 rather than equal to 38400, so a chip running a
    // little off the requested rate still passes.
    EXPECT_EQ(chip->Channel(0).GetState().rate > 38000, true);
    // Closed, it opens again.
    EXPECT_EQ(port.Close(), STATUS_SUCCESS);
    // Once the first handle is closed, the same name opens again.
    EXPECT_EQ(second.Open(u"\\??\\" + PortNameOf(child)), STATUS_SUCCESS);
    EXPECT_EQ(second.Close(), STATUS_SUCCESS);
}

// The refusals cover a short input, an unsupported code, an invalid value and an unknown internal
// code. The unplug afterwards must finish within a second of virtual time and leave the node gone.
TEST_F(KwUSer36Requests, ARemovalAfterRefusedRequestsDoesNotWait)
{
    // Refusals of every kind, each after the port object was taken for the request.
    EXPECT_EQ(Ioctl(IOCTL_SERIAL_SET_BAUD_RATE, {1, 2, 3}, 0).status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Ioctl(IOCTL_SERIAL_GET_COMMCONFIG, {}, 0).status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Ioctl(IOCTL_SERIAL_SET_BAUD_RATE, B(SERIAL_BAUD_RATE{0}), 0).status, STATUS_INVALID_PARAMETER);
    ULONG any = 0;
    EXPECT_EQ(SendInternal(child, 0x001B0FF0, &any, sizeof any, nullptr, 0).status, STATUS_NOT_SUPPORTED);
    port.Close();
    int64_t start = Now();
    pc->Unplug(dev);
    EXPECT_LT(Now() - start, kSec) << "the removal waited for a lock a refused request kept";
    EXPECT_EQ(pnp::StateOf(child), pnp::State::None);
}

// Reads the 4-byte little-endian value at offset. memcpy allows any offset whatever its alignment;
// offset + 4 must lie within the block.
ULONG Word(const std::vector<uint8_t>& block, size_t offset)
{
    ULONG w;
    memcpy(&w, block.data() + offset, 4);
    return w;
}

// The WMI requests go to the port's device object, not through the handle, and they still answer
// after the handle closes.
TEST_F(KwUSer36Requests, TheWmiBlocksThroughWmi)
{
    PDEVICE_OBJECT provider = PortDeviceOf(child);
    WmiRegInfo info = WmiQueryRegInfo(provider);
    ASSERT_EQ(info.status, STATUS_SUCCESS);
    // At least the eight blocks must be registered, and the first eight in the order of
    // g_KwUVcpWmiGuids.
    ASSERT_GE(info.guids.size(), size_t(KWUVCP_WMI_BLOCKS));
    // The counted name is a 2-byte length followed by the UTF-16 characters without a terminator,
    // e.g. COM3 gives 2 + 8 = 10 bytes.
    const ULONG portNameSize = ULONG(2 + 2 * PortNameOf(child).size());
    const ULONG sizes[KWUVCP_WMI_BLOCKS] = {portNameSize,
                                            KWUVCP_WMI_COMM_INFO_SIZE,
                                            KWUVCP_WMI_HARDWARE_SIZE,
                                            KWUVCP_WMI_PERFORMANCE_SIZE,
                                            KWUVCP_WMI_PROPERTIES_SIZE,
                                            KWUVCP_WMI_TIMING_SIZE,
                                            KWUVCP_WMI_CONFIGURATION_SIZE,
                                            KWUVCP_WMI_SNAPSHOT_SIZE};
    std::vector<std::vector<uint8_t>> blocks;
    for (int i = 0; i < KWUVCP_WMI_BLOCKS; i++) {
        const GUID& guid = *g_KwUVcpWmiGuids[i].pGuid;
        SCOPED_TRACE(GuidText(guid));
        EXPECT_EQ(memcmp(&info.guids[i].guid, &guid, sizeof(GUID)), 0);
        EXPECT_EQ(info.guids[i].instanceCount, 1u);
        WmiResult r = WmiQuerySingleInstance(provider, guid, 0, sizes[i]);
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        ASSERT_EQ(r.instances.size(), 1u);
        ASSERT_EQ(r.instances[0].size(), sizes[i]);
        blocks.push_back(r.instances[0]);
        // A buffer one byte short gets no data, but reports the size the block needs.
        EXPECT_EQ(WmiQuerySingleInstance(provider, guid, 0, sizes[i] - 1).dataSizeNeeded, sizes[i]);
        // Every block has the single instance 0; index 1 is not found.
        EXPECT_EQ(WmiQuerySingleInstance(provider, guid, 1, sizes[i]).status, STATUS_WMI_INSTANCE_NOT_FOUND);
        // A set of the right size is refused, since every block is read-only.
        EXPECT_EQ(WmiSetSingleInstance(provider, guid, 0, std::vector<uint8_t>(sizes[i], 1)).status, STATUS_WMI_READ_ONLY);
    }
    // The port name, counted.
    std::u16string name = PortNameOf(child);
    // The length is the byte count of the name, e.g. 8 for COM3, read as the little-endian pair of
    // the first two bytes.
    EXPECT_EQ(blocks[0][0] | blocks[0][1] << 8, int(2 * name.size()));
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(blocks[0].data() + 2), name.size()), name);

    // What the application set shows in the comm information: 7 data bits, even parity,
    // two stop bits at 4800 baud; the port is busy while open.
    ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_BAUD_RATE, B(SERIAL_BAUD_RATE{4800}), 0).status, STATUS_SUCCESS);
    ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_LINE_CONTROL, B(SERIAL_LINE_CONTROL{STOP_BITS_2, EVEN_PARITY, 7}), 0).status,
              STATUS_SUCCESS);
    // The block is read again after the sets, so it reflects them: rate at 0, data bits at 4,
    // parity at 8, the parity-check flag at 12 and stop bits at 16.
    std::vector<uint8_t> comm = WmiQuerySingleInstance(provider, KWUVCP_WMI_COMM_INFO_GUID, 0, 64).instances.at(0);
    EXPECT_EQ(Word(comm, 0), 4800u);
    EXPECT_EQ(Word(comm, 4), 7u);
    EXPECT_EQ(Word(comm, 8), 2u) << "even";
    EXPECT_EQ(comm[12], 1) << "parity checked";
    EXPECT_EQ(Word(comm, 16), 2u) << "two stop bits";
    EXPECT_EQ(Word(comm, 40), 0xFFFFFFFFu);
    EXPECT_EQ(comm[48], 0) << "no 16-bit mode";
    // Bytes 49 through 59 must all be 1.
    for (int i = 49; i < 60; i++) EXPECT_EQ(comm[i], 1) << i;
    EXPECT_EQ(comm[60], 1) << "busy while open";
    // Mark and space: the WMI class counts space as 3, mark as 4.
    ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_LINE_CONTROL, B(SERIAL_LINE_CONTROL{STOP_BIT_1, MARK_PARITY, 8}), 0).status,
              STATUS_SUCCESS);
    comm = WmiQuerySingleInstance(provider, KWUVCP_WMI_COMM_INFO_GUID, 0, 64).instances.at(0);
    EXPECT_EQ(Word(comm, 8), 4u) << "mark";
    // The hardware block: only the interrupt type.
    std::vector<uint8_t> hardware(KWUVCP_WMI_HARDWARE_SIZE, 0);
    hardware[24] = 1;
    // blocks[2] was taken in the loop before any setting changed.
    EXPECT_EQ(blocks[2], hardware);
    // The properties block is GET_PROPERTIES' answer.
    std::vector<uint8_t> properties;
    ASSERT_EQ(Ioctl(IOCTL_SERIAL_GET_PROPERTIES, {}, 64, &properties).status, STATUS_SUCCESS);
    // The 64 bytes of the properties block must equal the GET_PROPERTIES answer byte for byte.
    EXPECT_EQ(WmiQuerySingleInstance(provider, KWUVCP_WMI_PROPERTIES_GUID, 0, 64).instances.at(0), properties);
    // The line snapshot's modem control follows the application's DTR and RTS.
    ASSERT_EQ(Ioctl(IOCTL_SERIAL_SET_DTR, {}, 0).status, STATUS_SUCCESS);
    ASSERT_EQ(Ioctl(IOCTL_SERIAL_CLR_RTS, {}, 0).status, STATUS_SUCCESS);
    std::vector<uint8_t> line = WmiQuerySingleInstance(provider, KWUVCP_WMI_SNAPSHOT_GUID, 0, 16).instances.at(0);
    // Only the DTR and RTS bits of byte 0 are checked; the rest of the snapshot follows the line
    // and is not compared.
    EXPECT_EQ(line[0] & (SERIAL_MCR_DTR | SERIAL_MCR_RTS), SERIAL_MCR_DTR);
    // Closed, the port is not busy.
    port.Close();
    // After the close, the busy flag at byte 60 must drop to 0 while the block stays readable.
    comm = WmiQuerySingleInstance(provider, KWUVCP_WMI_COMM_INFO_GUID, 0, 64).instances.at(0);
    EXPECT_EQ(comm[60], 0);
}

}  // namespace
}  // namespace kwsim::test
