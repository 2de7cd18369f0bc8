// File: platform/base/starter.h
// The start thread: a program's start-up helpers started off its main thread.
#pragma once

#include <functional>

#include "platform/base/export.h"

namespace platform::starter {

// Starting a thread costs its starter 90-185 µs on a virtual machine once another thread of the process is alive
// on another processor (11-20 µs while the process has one thread), and more when its stack is mapped afresh. The
// start thread, made while the process still has one thread, takes that cost off the main thread: main() hands
// it one job that starts the start's helpers (or does their work itself), and goes on at once.

// Starts the start thread; call it once, from the program's preinit array (before the libraries' constructors,
// the process has one thread). first, when not null, runs on that thread at once. The thread then starts
// `stacks` threads that end at once, one from the other: each leaves its stack (of the default size, mapped,
// faulted in, its page tables made) in the C library's cache, where the threads the job starts take them over.
// It then waits for the job. Does nothing when called again.
NIMBO_EXPORT void begin(void (*first)(), int stacks);

// Hands job to the start thread, which runs it (after first, whenever the scheduler runs it) and then ends; an
// exception the job throws ends there too. heldUp says the caller knows the start thread is still inside first
// and will be for a while (the heap's first huge page slow to come, say): the job then runs on a thread of its
// own, started here, and the start thread ends once first returns (it runs the job itself when no thread can be
// started). False when there is no start thread (begin was not called, or could not start it) or a job was
// handed already: the caller then does the work itself. Call it from one thread.
NIMBO_EXPORT bool hand(std::function<void()> job, bool heldUp = false);

// Starts work on a detached thread of its own, begun away from the caller's processor as the start thread is; for
// the job's own threads, whose caller goes on working. An exception the work throws ends there. False when no
// thread could be started: the caller then does the work itself.
NIMBO_EXPORT bool startAway(std::function<void()> work);

}  // namespace platform::starter
