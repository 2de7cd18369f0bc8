// Filled in by the registry facility.
