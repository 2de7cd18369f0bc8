// Filled in by the profile facility.
