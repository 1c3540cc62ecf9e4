# Runs tarvo-sim's default run and checks it as a user would read it: exit code 0, the
# adapter's channels named COM3 to COM6 by the package, COM3 opened by its name, the
# baud-rate request decoded as the chip took it, the message on the wire and back, the
# quiet polls folded, the handle closed and a clean shutdown.
#   cmake -DTARVO_SIM=<path> -P check-loopback.cmake
execute_process(COMMAND ${TARVO_SIM} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
message("${out}${err}")
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "tarvo-sim exited with ${rc}")
endif()
set(message "\"Hello from the simulated PC over COM channel A\"")
set(expected
    "4 channels, ports COM3, COM4, COM5, COM6"
    "CreateFileA(\"\\\\.\\COM3\") -> TRUE"
    "SetCommState: 115200 baud 8N1, DTR on, RTS on, no handshake -> TRUE"
    "SET_BAUD_RATE channel A: divisor 0x001A/0x0000 = 26 -> 115,384.6 baud"
    "SET_DATA channel A: 8N1, break off"
    "MODEM_CTRL channel A: DTR on"
    "MODEM_CTRL channel A: RTS on"
    "ep 02 OUT  46 bytes ${message}"
    "ep 81 IN  1 packet: modem 0xB1 (CTS DSR DCD) line 0x60 (THRE TEMT), 46 bytes ${message}"
    "46 read (done at"
    "the message came back intact: it matches"
    "modem lines on: cts dsr rlsd"
    "CloseHandle -> TRUE"
    "status-only packets through"
    "simulated PC shut down: 0 problem(s) reported"
    "result: PASS")
foreach(text IN LISTS expected)
    string(FIND "${out}" "${text}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "the output lacks: ${text}")
    endif()
endforeach()
