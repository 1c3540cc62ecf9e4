// Cancel-safe IRP queues, as the kernel provides them: the queue's cancel routine and
// every removal race only through IoSetCancelRoutine's exchange, so an IRP is either
// removed by the driver or cancelled, never both.
#include "io_internal.h"
#include "simkernel/syncpoint.h"

using namespace kwsim::detail;

namespace {

// DriverContext[3] links a queued IRP to its queue, or to its IRP context.
PIO_CSQ QueueOf(PIRP irp, PIO_CSQ_IRP_CONTEXT* context)
{
    // The link is tested as an IRP context by its Type field. Any other non-null value is taken to
    // be the queue itself.
    PVOID link = irp->Tail.Overlay.DriverContext[3];
    *context = nullptr;
    // A null link means the IRP is not in any cancel-safe queue.
    if (!link) return nullptr;
    if (static_cast<PIO_CSQ_IRP_CONTEXT>(link)->Type == IO_TYPE_CSQ_IRP_CONTEXT) {
        *context = static_cast<PIO_CSQ_IRP_CONTEXT>(link);
        return (*context)->Csq;
    }
    return static_cast<PIO_CSQ>(link);
}

void Unlink(PIRP irp, PIO_CSQ_IRP_CONTEXT context)
{
    // Clearing both directions means a later IoCsqRemoveIrp with the same context finds nothing.
    irp->Tail.Overlay.DriverContext[3] = nullptr;
    if (context) context->Irp = nullptr;
}

// Runs only when IoCancelIrp wins the cancel-routine exchange. It drops the cancel spin lock
// first, removes and unlinks the IRP under the queue's own lock, and completes it only after
// releasing that lock.
void CsqCancelRoutine(PDEVICE_OBJECT, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    PIO_CSQ_IRP_CONTEXT context;
    PIO_CSQ csq = QueueOf(irp, &context);
    KIRQL irql;
    csq->CsqAcquireLock(csq, &irql);
    csq->CsqRemoveIrp(csq, irp);
    Unlink(irp, context);
    csq->CsqReleaseLock(csq, irql);
    csq->CsqCompleteCanceledIrp(csq, irp);
}

// The two public initializers differ only in Type. The insert routine is stored under one pointer
// type and cast back according to Type in IoCsqInsertIrpEx.
NTSTATUS Initialize(PIO_CSQ Csq, ULONG type, PVOID insert, PIO_CSQ_REMOVE_IRP remove, PIO_CSQ_PEEK_NEXT_IRP peek,
                    PIO_CSQ_ACQUIRE_LOCK acquire, PIO_CSQ_RELEASE_LOCK release, PIO_CSQ_COMPLETE_CANCELED_IRP complete)
{
    Csq->Type = type;
    Csq->CsqInsertIrp = reinterpret_cast<PIO_CSQ_INSERT_IRP>(insert);
    Csq->CsqRemoveIrp = remove;
    Csq->CsqPeekNextIrp = peek;
    Csq->CsqAcquireLock = acquire;
    Csq->CsqReleaseLock = release;
    Csq->CsqCompleteCanceledIrp = complete;
    Csq->ReservePointer = nullptr;
    return STATUS_SUCCESS;
}

}  // namespace

extern "C" {

NTSTATUS IoCsqInitialize(PIO_CSQ Csq, PIO_CSQ_INSERT_IRP CsqInsertIrp, PIO_CSQ_REMOVE_IRP CsqRemoveIrp,
                         PIO_CSQ_PEEK_NEXT_IRP CsqPeekNextIrp, PIO_CSQ_ACQUIRE_LOCK CsqAcquireLock,
                         PIO_CSQ_RELEASE_LOCK CsqReleaseLock, PIO_CSQ_COMPLETE_CANCELED_IRP CsqCompleteCanceledIrp)
{
    return Initialize(Csq, IO_TYPE_CSQ, (PVOID)CsqInsertIrp, CsqRemoveIrp, CsqPeekNextIrp, CsqAcquireLock,
                      CsqReleaseLock, CsqCompleteCanceledIrp);
}

NTSTATUS IoCsqInitializeEx(PIO_CSQ Csq, PIO_CSQ_INSERT_IRP_EX CsqInsertIrp, PIO_CSQ_REMOVE_IRP CsqRemoveIrp,
                           PIO_CSQ_PEEK_NEXT_IRP CsqPeekNextIrp, PIO_CSQ_ACQUIRE_LOCK CsqAcquireLock,
                           PIO_CSQ_RELEASE_LOCK CsqReleaseLock, PIO_CSQ_COMPLETE_CANCELED_IRP CsqCompleteCanceledIrp)
{
    return Initialize(Csq, IO_TYPE_CSQ_EX, (PVOID)CsqInsertIrp, CsqRemoveIrp, CsqPeekNextIrp, CsqAcquireLock,
                      CsqReleaseLock, CsqCompleteCanceledIrp);
}

NTSTATUS IoCsqInsertIrpEx(PIO_CSQ Csq, PIRP Irp, PIO_CSQ_IRP_CONTEXT Context, PVOID InsertContext)
{
    KIRQL irql;
    Csq->CsqAcquireLock(Csq, &irql);
    if (Csq->Type == IO_TYPE_CSQ_EX) {
        NTSTATUS status = reinterpret_cast<PIO_CSQ_INSERT_IRP_EX>(reinterpret_cast<void*>(Csq->CsqInsertIrp))(Csq, Irp, InsertContext);
        // An extended insert may refuse. In that case nothing is linked, marked pending or given a
        // cancel routine.
        if (!NT_SUCCESS(status)) {
            Csq->CsqReleaseLock(Csq, irql);
            return status;  // refused: the IRP is not queued and stays with the caller
        }
    } else {
        Csq->CsqInsertIrp(Csq, Irp);
    }
    if (Context) {
        Context->Type = IO_TYPE_CSQ_IRP_CONTEXT;
        Context->Irp = Irp;
        Context->Csq = Csq;
        Irp->Tail.Overlay.DriverContext[3] = Context;
    } else {
        Irp->Tail.Overlay.DriverContext[3] = Csq;
    }
    IoMarkIrpPending(Irp);
    // A named synchronisation point between queuing the IRP and installing its cancel routine.
    PassSyncPoint(kwsim::sync::kCsqInsert);
    IoSetCancelRoutine(Irp, CsqCancelRoutine);
    bool cancelNow = false;
    // If Cancel is set and the exchange returns our routine, the cancel happened before the
    // routine was installed, so the IRP is dequeued here. If the exchange returns null,
    // IoCancelIrp has taken the routine, and that routine removes the IRP once it can get the
    // queue lock, which is held until the release below.
    if (__atomic_load_n(&Irp->Cancel, __ATOMIC_SEQ_CST) && IoSetCancelRoutine(Irp, nullptr)) {
        // Cancelled before the routine was in place, and nobody else took it since.
        Csq->CsqRemoveIrp(Csq, Irp);
        Unlink(Irp, Context);
        cancelNow = true;
    }
    Csq->CsqReleaseLock(Csq, irql);
    // The canceled-IRP callback is only invoked after the queue lock is released.
    if (cancelNow) Csq->CsqCompleteCanceledIrp(Csq, Irp);
    return STATUS_SUCCESS;
}

// The refusal status cannot occur on this path, since a plain queue's insert is not checked.
void IoCsqInsertIrp(PIO_CSQ Csq, PIRP Irp, PIO_CSQ_IRP_CONTEXT Context) { IoCsqInsertIrpEx(Csq, Irp, Context, nullptr); }

PIRP IoCsqRemoveNextIrp(PIO_CSQ Csq, PVOID PeekContext)
{
    KIRQL irql;
    Csq->CsqAcquireLock(Csq, &irql);
    // Peeking starts from the head of the queue, and each later peek continues after the IRP just
    // passed over.
    PIRP irp = Csq->CsqPeekNextIrp(Csq, nullptr, PeekContext);
    while (irp) {
        // A null result from the exchange means a cancel already owns this IRP, so it is left in
        // place and the next one is tried. If none can be taken, null is returned.
        if (IoSetCancelRoutine(irp, nullptr)) {
            PIO_CSQ_IRP_CONTEXT context;
            // The queue pointer is not used; the call only finds the context so Unlink can clear
            // it.
            QueueOf(irp, &context);
            Csq->CsqRemoveIrp(Csq, irp);
            Unlink(irp, context);
            break;
        }
        // Its cancel routine is about to run; it removes the IRP itself.
        irp = Csq->CsqPeekNextIrp(Csq, irp, PeekContext);
    }
    Csq->CsqReleaseLock(Csq, irql);
    return irp;
}

PIRP IoCsqRemoveIrp(PIO_CSQ Csq, PIO_CSQ_IRP_CONTEXT Context)
{
    KIRQL irql;
    Csq->CsqAcquireLock(Csq, &irql);
    // Context->Irp is null once the IRP was removed or cancelled, because Unlink clears it.
    PIRP irp = Context->Irp;
    if (irp) {
        if (IoSetCancelRoutine(irp, nullptr)) {
            Csq->CsqRemoveIrp(Csq, irp);
            Unlink(irp, Context);
        } else {
            // The cancel routine already owns this IRP and will remove it.
            irp = nullptr;  // being cancelled
        }
    }
    Csq->CsqReleaseLock(Csq, irql);
    return irp;
}

}  // extern "C"
