// Filled in by the clock facility.
