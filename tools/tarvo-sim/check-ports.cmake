# tarvo-sim ports with devices on two lines: the ports are listed with their names, and
# under each what the serial device enumerator found on its line.
execute_process(COMMAND ${TARVO_SIM} ports --adapter 2 --adapter 1 --attach 1A=modem --attach 2A=mouse3
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "tarvo-sim ports exited with ${rc}:\n${out}\n${err}")
endif()
set(expected
    "COM3    Kwellin USB Serial Port (COM3)"
    "COM4    Kwellin USB Serial Port (COM4)"
    "COM5    Kwellin USB Serial Port (COM5)"
    "found on the line: Kwellin Test Modem"
    "SERENUM\\KWL4001"
    "Serenum\\Mouse"
    "3 port(s)"
    "simulated PC shut down: 0 problem(s) reported"
    "result: PASS")
foreach(text IN LISTS expected)
    string(FIND "${out}" "${text}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "the output lacks: ${text}\n${out}")
    endif()
endforeach()
# The mouse is under COM5 (adapter 2, channel A), not under COM4.
string(FIND "${out}" "COM4 " com4)
string(FIND "${out}" "COM5 " com5)
string(FIND "${out}" "Serenum\\Mouse" mouse)
if(mouse LESS com5 OR com5 LESS com4)
    message(FATAL_ERROR "the mouse is not listed under COM5:\n${out}")
endif()
