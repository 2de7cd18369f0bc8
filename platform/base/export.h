// File: platform/base/export.h
// Marks the symbols a shared object exports. Every module is built with hidden visibility, so only what carries
// NIMBO_EXPORT is reachable from another module.
#pragma once

#define NIMBO_EXPORT __attribute__((visibility("default")))
