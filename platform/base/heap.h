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

}  // namespace platform::heap
