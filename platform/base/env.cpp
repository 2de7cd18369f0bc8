// Filled in by the env facility.
