// The application's short version string (what the update check reports and
// the splash screen shows).
#pragma once

inline constexpr const char* kKeltoJkShortVersion = "1.0.0";
