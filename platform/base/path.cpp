// Filled in by the path facility.
