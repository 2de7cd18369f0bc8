// Filled in by the settings facility.
