// Filled in by the regtext facility.
