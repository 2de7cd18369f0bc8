// File: translator/runtime/field_matcher.h
// The default field matcher: given two field lists of one record kind, decides which field of the source
// corresponds to which field of the target, from the fields' map codes (standard field ids), rules of each
// record kind, and the layout of split fields. The result is the partner index of every row on both sides.
#pragma once

#include <cstdint>

#include "translator/runtime/field_list.h"

namespace translator {

// Sets every row's partner (-1 = unpaired) of both lists. 0; -1 when the section types differ, the type has
// no dictionary table, or a kind rule cannot classify a list (each logged with the reason). Partners are
// reset to -1 first.
int32_t MatchFieldLists(FieldList& source, FieldList& target);

}  // namespace translator
