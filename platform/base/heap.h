// File: platform/base/heap.h
// Advice on a program's heap, given once at the start of main().
#pragma once

#include "platform/base/export.h"

namespace platform::heap {

// Advises the heap's next 64 MB as huge pages, where the kernel gives them on request
// ("madvise"; where it gives them always or never this changes nothing). On a virtual machine each 4 KB page
// touched for the first time costs tens of microseconds of the process's own time, where a 2 MB page costs one
// fault. The room is made by one growth of the heap's top, address space only, its pages faulted in as the heap
// grows into it; the heap then grows from the room's first 2 MB boundary (the bytes below it are held by a block
// never touched). Call after setting a trim threshold above 64 MB (the heap must keep its top) and a mapping
// threshold above 1 MB; nothing is advised when the heap's blocks do not lie at its end (another allocator, a
// sanitizer's say).
NIMBO_EXPORT void adviseHugePages();

// The same advice in three steps, for a program whose start should not wait for the kernel to clear its heap's
// first huge page (0.1 to 3 ms on a virtual machine, on the thread that first writes to it). beginHugePages
// advises the room; the heap keeps growing from where it is. faultAhead, run on a thread of its own (the start
// thread, platform/base/starter.h), faults in the room's first 2 MB. Call beginHugePages as early as it can run,
// before the libraries' constructors (from the program's preinit array), with the thresholds set, and start
// faultAhead's thread right after. finishHugePages takes the fault over when faultAhead has not begun it yet, and
// waits for one under way as long as a quick fault lasts, past which it faults the page too (the kernel keeps the
// page cleared first), then makes the heap grow from the room's first boundary on; call it once,
// at the start of main(), before the program starts other threads. It returns true when faultAhead's thread is
// still clearing a page it will not keep (for some milliseconds more): work for that thread is better given to
// another. Each does nothing where adviseHugePages would advise nothing; finishHugePages without beginHugePages
// does nothing (false), and faultAhead after finishHugePages too.
NIMBO_EXPORT void beginHugePages();
NIMBO_EXPORT void faultAhead();
NIMBO_EXPORT bool finishHugePages();

}  // namespace platform::heap
