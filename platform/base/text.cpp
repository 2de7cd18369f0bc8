// Filled in by the text facility.
