// Filled in by the sync facility.
