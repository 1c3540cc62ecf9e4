// Service threads: internal sim threads that run posted work in order at a fixed IRQL,
// for the simulated PC's own services (USB completions and the like).
#include <deque>

#include "kernel_internal.h"

namespace kwsim {

struct ServiceThread {
    detail::SimThread* thread = nullptr;
    KIRQL irql = PASSIVE_LEVEL;
    std::deque<std::function<void()>> queue;  // K.mu
    bool stop = false;                        // K.mu
    bool ended = false;                       // K.mu: the body has left its loop
};

}  // namespace kwsim

namespace kwsim::detail {

namespace {

std::vector<std::unique_ptr<ServiceThread>> gServices;  // K.mu

void ServiceMain(ServiceThread* s, SimThread* self)
{
    std::unique_lock<std::mutex> lk(K.mu);
    for (;;) {
        while (s->queue.empty() && !s->stop) Block(lk, self, WaitKind::Idle);
        if (s->queue.empty()) break;  // stopped with nothing left to do
        std::function<void()> fn = std::move(s->queue.front());
        s->queue.pop_front();
        self->activityWhat = "posted work";
        self->activityIsRoutine = false;
        self->activity.store(s, std::memory_order_relaxed);
        lk.unlock();
        self->irql = s->irql;
        fn();
        self->activity.store(nullptr, std::memory_order_relaxed);
        if (self->irql != s->irql || self->spinLocksHeld) {
            Verify("work posted to service thread '" + self->name + "' returned at IRQL " +
                   std::to_string(self->irql) + (self->spinLocksHeld ? " holding a spin lock" : ""));
            self->spinLocksHeld = 0;
        }
        self->irql = PASSIVE_LEVEL;
        fn = nullptr;  // what the work captured goes before K.mu is taken again
        lk.lock();
    }
    s->ended = true;
}  // the thread ends through ThreadExit, as every sim thread does

}  // namespace

void StopServiceThreads(std::unique_lock<std::mutex>&)
{
    for (auto& s : gServices) {
        s->stop = true;
        if (s->ended) continue;
        SimThread* t = s->thread;
        if (t->waitKind == WaitKind::Idle || t->runnable) {
            Wake(t, STATUS_SUCCESS);
        } else {
            // Blocked inside posted work (reported as pending): it leaves through its wait.
            t->kill = true;
            t->terminated = true;
            t->cv.notify_one();
        }
    }
}

void CollectServiceLeaks(std::vector<std::string>& out)
{
    for (auto& s : gServices) {
        SimThread* t = s->thread;
        if (s->ended || t->terminated || !t->activity.load() || t->runnable) continue;
        out.push_back("pending work: service thread '" + t->name + "' waits" + WaitText(t) + ", running posted work");
    }
}

void ResetServiceThreads() { gServices.clear(); }

}  // namespace kwsim::detail

namespace kwsim {
using namespace detail;

ServiceThread* StartServiceThread(const std::string& name, KIRQL irql)
{
    std::lock_guard<std::mutex> lk(K.mu);
    gServices.push_back(std::make_unique<ServiceThread>());
    ServiceThread* s = gServices.back().get();
    s->irql = irql;
    SimThread* t = NewThread(name);
    t->internal = true;
    t->fn = [s, t] { ServiceMain(s, t); };
    s->thread = t;
    LaunchThread(t);
    return s;
}

void PostToServiceThread(ServiceThread* service, std::function<void()> fn)
{
    std::lock_guard<std::mutex> lk(K.mu);
    if (service->stop) {
        Verify("work posted to service thread '" + service->thread->name + "' after it was stopped");
        return;
    }
    service->queue.push_back(std::move(fn));
    if (service->thread->waitKind == WaitKind::Idle) Wake(service->thread, STATUS_SUCCESS);
}

void StopServiceThread(ServiceThread* service)
{
    SimThread* self = Current();
    if (self == service->thread) Fatal("StopServiceThread called by the service thread itself");
    pthread_t pthread;
    PKTHREAD object;
    {
        std::lock_guard<std::mutex> lk(K.mu);
        if (service->stop) return;
        service->stop = true;
        if (service->thread->waitKind == WaitKind::Idle) Wake(service->thread, STATUS_SUCCESS);
        pthread = service->thread->pthread;
        service->thread->ownsPthread = false;  // joined here, not at Shutdown
        object = &service->thread->object->Tcb;
        HeaderOf(object)->refs++;
    }
    // The caller waits for the thread's end in the kernel (under the baton the thread
    // runs only while the caller waits), then collects the host thread.
    KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
    ObfDereferenceObject(object);
    pthread_join(pthread, nullptr);
}

}  // namespace kwsim
