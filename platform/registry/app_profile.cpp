// Filled in by the app_profile facility.
