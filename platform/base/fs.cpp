// Filled in by the fs facility.
