// Filled in by the mem facility.
