// File: platform/base/code_pages.h
// The code and constants of a program's loaded objects entered in its page tables ahead, off its main thread.
#pragma once

#include <cstddef>
#include <initializer_list>

#include "platform/base/export.h"

namespace platform::code_pages {

// On a virtual machine that shadows the guest's page tables, a thread's first touch of a page costs a page fault
// (~11 µs) or, where the kernel mapped the page already around another's fault, the hypervisor's shadowing of it
// (2-3 µs); the shadow tables are the process's, so a page one thread touched costs the others nothing more. A
// helper thread that reads the pages a program's main thread is about to run takes that cost off it.

// Reads one byte of each 4 KB page of the read-only segments (code and constants, never a writable one) of the
// loaded objects named in objects, in that order: "" is the program itself, another name an object whose file
// name (after its last '/') begins with it. The segments are collected first (dl_iterate_phdr, which holds the
// dynamic linker's lock) and read after, outside the lock, so that a thread loading a module meanwhile does not
// wait for the reads. Returns the number of pages read. Names no loaded object matches are skipped.
NIMBO_EXPORT std::size_t readAhead(std::initializer_list<const char*> objects);

}  // namespace platform::code_pages
