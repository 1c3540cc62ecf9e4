// A device of the test standing in for a serial port: "\Device\KwTestPort" with the DOS
// name COM7 and a device-interface style link. It notes every request and answers as the
// test says: at once with a status and output, or held until the test completes it (a
// held request can be cancelled).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kwplat/kernel.h"
#include "simkernel/sim.h"

namespace kwsim::user::test {

inline constexpr char16_t kInterfaceLink[] = u"KWTEST#PORT#1#{86e0d1e0-8089-11d0-9ce4-08003e301f73}";

class TestPort {
public:
    struct Request {
        UCHAR major;
        ULONG code;  // device controls
        std::vector<uint8_t> input;
        ULONG outputLength;
        std::u16string fileName;  // creates
        int64_t time;
    };
    struct Answer {
        bool hold = false;
        NTSTATUS status = STATUS_SUCCESS;
        std::vector<uint8_t> output;  // copied to the caller; information is its size
    };

    explicit TestPort(bool exclusive = true);
    ~TestPort();
    TestPort(const TestPort&) = delete;
    TestPort& operator=(const TestPort&) = delete;

    // Decides every request (default: success, no output).
    std::function<Answer(const Request&)> answer;

    std::vector<Request> Log();
    std::vector<UCHAR> Majors();
    size_t Held();
    // Completes the oldest held request.
    void Complete(NTSTATUS status, std::vector<uint8_t> output = {});

private:
    static NTSTATUS sm_Dispatch(PDEVICE_OBJECT device, PIRP irp);
    static void sm_Cancel(PDEVICE_OBJECT device, PIRP irp);
    NTSTATUS Dispatch(PIRP irp);
    static void Finish(PIRP irp, NTSTATUS status, const std::vector<uint8_t>& output);

    PDEVICE_OBJECT device_ = nullptr;
    kwsim::HostMutex mu_;
    std::vector<Request> log_;
    std::vector<PIRP> held_;
};

}  // namespace kwsim::user::test
