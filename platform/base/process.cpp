// Filled in by the process facility.
