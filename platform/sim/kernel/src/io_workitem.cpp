// Work items and the system worker threads that run them at PASSIVE_LEVEL.
#include <algorithm>
#include <cstdio>
#include <deque>

#include "io_internal.h"

struct _IO_WORKITEM {
    PDEVICE_OBJECT device;
    PIO_WORKITEM_ROUTINE routine;
    PVOID context;
    bool queued;
};

namespace kwsim::detail {

namespace {

constexpr ULONG kWorkItemTag = KW_TAG("IoWk");
constexpr size_t kMaxWorkers = 16;

struct Workers {
    std::deque<PIO_WORKITEM> queue;
    std::vector<SimThread*> threads;
    std::vector<PDEVICE_OBJECT> running;  // the devices of the routines running now
    std::vector<SimThread*> unloadWaiters;
    size_t idle = 0;
    bool stop = false;
};
Workers W;

void WorkerMain(SimThread* self)
{
    std::unique_lock<std::mutex> lk(K.mu);
    for (;;) {
        while (W.queue.empty() && !W.stop) {
            W.idle++;
            Block(lk, self, WaitKind::Idle);
            W.idle--;
        }
        if (W.stop) break;
        PIO_WORKITEM item = W.queue.front();
        W.queue.pop_front();
        Disarm(item);
        item->queued = false;
        // The routine may queue the item again or free it: take what we need first.
        PDEVICE_OBJECT device = item->device;
        PIO_WORKITEM_ROUTINE routine = item->routine;
        PVOID context = item->context;
        self->activityWhat = "work item routine";
        self->activity.store((const void*)routine, std::memory_order_relaxed);
        W.running.push_back(device);
        lk.unlock();
        routine(device, context);
        self->activity.store(nullptr, std::memory_order_relaxed);
        if (self->irql != PASSIVE_LEVEL || self->spinLocksHeld) {
            Verify("work item routine " + SymbolName((const void*)routine) + " returned at IRQL " +
                   std::to_string(self->irql));
            self->irql = PASSIVE_LEVEL;
            self->spinLocksHeld = 0;
        }
        lk.lock();
        W.running.erase(std::find(W.running.begin(), W.running.end(), device));
        for (SimThread* t : W.unloadWaiters) Wake(t, STATUS_SUCCESS);
        W.unloadWaiters.clear();
        lk.unlock();
        ObfDereferenceObject(device);
        lk.lock();
    }
}

bool WorkOfDriverLocked(PDRIVER_OBJECT driver)
{
    for (PIO_WORKITEM item : W.queue)
        if (item->device->DriverObject == driver) return true;
    for (PDEVICE_OBJECT device : W.running)
        if (device->DriverObject == driver) return true;
    return false;
}

// Wakes an idle worker or starts another one (K.mu held).
void Dispatch()
{
    for (SimThread* t : W.threads) {
        if (t->waitKind == WaitKind::Idle && !t->woken) {
            Wake(t, STATUS_SUCCESS);
            return;
        }
    }
    if (W.threads.size() >= kMaxWorkers) return;  // a busy worker will take it
    SimThread* t = NewThread("system worker " + std::to_string(W.threads.size()));
    t->internal = true;
    t->fn = [t] { WorkerMain(t); };
    W.threads.push_back(t);
    LaunchThread(t);
}

}  // namespace

// An idle worker ends; one still blocked inside a routine is pending work, already
// reported: it leaves through its wait, which is never satisfied for it (the routine's
// code after the wait does not run as if the wait had succeeded).
void StopWorkers(std::unique_lock<std::mutex>&)
{
    W.stop = true;
    for (SimThread* t : W.unloadWaiters) Wake(t, STATUS_SUCCESS);
    W.unloadWaiters.clear();
    for (SimThread* t : W.threads) {
        if (t->terminated) continue;
        if (t->waitKind == WaitKind::Idle) {
            Wake(t, STATUS_SUCCESS);
        } else {
            t->kill = true;
            t->terminated = true;
            t->cv.notify_one();
        }
    }
}

void WaitForWorkItemsOf(PDRIVER_OBJECT driver)
{
    SimThread* self = Current();
    std::unique_lock<std::mutex> lk(K.mu);
    while (!W.stop && WorkOfDriverLocked(driver)) {
        W.unloadWaiters.push_back(self);
        Block(lk, self, WaitKind::WorkFlush);
    }
}

void CollectWorkItemLeaks(std::vector<std::string>& out)
{
    for (PIO_WORKITEM item : W.queue)
        out.push_back("work item with routine " + SymbolName((const void*)item->routine) + " is still queued");
    for (SimThread* t : W.threads) {
        if (t->terminated || !t->activity.load()) continue;
        out.push_back("pending work: '" + t->name + "' waits" + WaitText(t) + ", running " + ActivityText(t));
    }
}

void ResetWorkers()
{
    W.queue.clear();
    W.threads.clear();
    W.running.clear();
    W.unloadWaiters.clear();
    W.idle = 0;
    W.stop = false;
}

}  // namespace kwsim::detail

using namespace kwsim::detail;

extern "C" {

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject)
{
    PIO_WORKITEM item = static_cast<PIO_WORKITEM>(
        AllocatePool(NonPagedPool, sizeof(_IO_WORKITEM), kWorkItemTag, "IoAllocateWorkItem", __builtin_return_address(0)));
    if (!item) return nullptr;
    item->device = DeviceObject;
    item->routine = nullptr;
    item->context = nullptr;
    item->queued = false;
    return item;
}

// A work item is pool memory: one that is freed is named with its allocation and free,
// before anything reads it.
static bool LiveWorkItem(PIO_WORKITEM item, const char* routine, const void* caller)
{
    if (IsLivePoolBlock(item)) return true;
    char buf[128];
    snprintf(buf, sizeof buf, "%s on work item %p (called from %s), ", routine, (void*)item, SymbolName(caller).c_str());
    std::string freed = DescribeFreedPool(item);
    Verify(buf + (freed.empty() ? std::string("which is not one") : "which was freed: " + freed));
    return false;
}

void IoFreeWorkItem(PIO_WORKITEM IoWorkItem)
{
    if (!LiveWorkItem(IoWorkItem, "IoFreeWorkItem", __builtin_return_address(0))) return;
    {
        std::lock_guard<std::mutex> lk(K.mu);
        if (IoWorkItem->queued) {
            Verify("IoFreeWorkItem of a work item that is still queued (routine " +
                   SymbolName((const void*)IoWorkItem->routine) + ")");
            return;
        }
    }
    FreePool(IoWorkItem, kWorkItemTag, "IoFreeWorkItem", __builtin_return_address(0), "a work item");
}

void IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE, PVOID Context)
{
    if (Current()->irql > DISPATCH_LEVEL) Verify("IoQueueWorkItem called above DISPATCH_LEVEL");
    SwitchPoint("IoQueueWorkItem");
    if (!LiveWorkItem(IoWorkItem, "IoQueueWorkItem", __builtin_return_address(0))) return;
    std::lock_guard<std::mutex> lk(K.mu);
    if (IoWorkItem->queued) {
        Verify("IoQueueWorkItem of a work item that is queued already");
        return;
    }
    // The device object stays referenced while its work item waits and runs.
    ObjectHeader* h = HeaderOf(IoWorkItem->device);
    if (h) h->refs++;
    IoWorkItem->routine = WorkerRoutine;
    IoWorkItem->context = Context;
    IoWorkItem->queued = true;
    W.queue.push_back(IoWorkItem);
    Arm(IoWorkItem, "queued work item");
    Dispatch();
}

}  // extern "C"
