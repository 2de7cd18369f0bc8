// File: translator/runtime/test_fields.h
// For tests: field descriptions and the engine's description block built from them.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "translator/runtime/context.h"
#include "translator/runtime/descriptions.h"

namespace translator::test_fields {

// A field of `name` (its display name too), 40 characters long.
inline FieldDescription Entry(const char* name, char type = 'A', uint32_t flags = 0) {
  FieldDescription d;
  std::strcpy(d.name, name);
  std::strcpy(d.displayName, name);
  d.type = type;
  d.length = 40;
  d.flags = flags;
  return d;
}

// The engine's description block over the two lists (their partners set by the caller), every field chained in
// list order. The lists must outlive the block.
inline void Describe(EngineDescriptionBlock& block, std::vector<FieldDescription>& a, std::vector<FieldDescription>& b) {
  block.entriesA = a.data();
  block.entriesB = b.data();
  block.fieldCountA = static_cast<int16_t>(a.size());
  block.fieldCountB = static_cast<int16_t>(b.size());
  for (int16_t i = 0; i < block.fieldCountA; ++i) InsertInChain(block.entriesA, block.chainHeadA, i);
  for (int16_t i = 0; i < block.fieldCountB; ++i) InsertInChain(block.entriesB, block.chainHeadB, i);
}

}  // namespace translator::test_fields
