// A filter of the test on top of a port's stack: it notes every device control an
// application's request brings (code and input bytes) and passes it down, or fails the
// n-th request of a code with a status of the test's choosing, as a driver below would.
#pragma once

#include <mutex>
#include <vector>

#include "kwplat/kernel.h"
#include "simkernel/sim.h"

namespace kwsim::test {

class IoctlSpy {
public:
    struct Request {
        ULONG code;
        std::vector<uint8_t> input;
        NTSTATUS status;  // what the request ended with
    };

    // Attaches on top of `device`'s stack (before the application opens it).
    explicit IoctlSpy(PDEVICE_OBJECT device);
    ~IoctlSpy();  // detaches
    IoctlSpy(const IoctlSpy&) = delete;
    IoctlSpy& operator=(const IoctlSpy&) = delete;

    // The next `nth` (1: the next one) request of `code` fails with `status` here.
    void Fail(ULONG code, NTSTATUS status, int nth = 1);
    std::vector<Request> Requests();
    std::vector<ULONG> Codes();
    void Clear();

private:
    static NTSTATUS sm_Dispatch(PDEVICE_OBJECT device, PIRP irp);
    static NTSTATUS sm_Completion(PDEVICE_OBJECT device, PIRP irp, PVOID context);
    NTSTATUS Dispatch(PIRP irp);

    PDEVICE_OBJECT device_ = nullptr;
    PDEVICE_OBJECT lower_ = nullptr;
    kwsim::HostMutex mu_;
    std::vector<Request> requests_;
    struct Failure {
        ULONG code;
        NTSTATUS status;
        int countdown;
    };
    std::vector<Failure> failures_;
};

}  // namespace kwsim::test
