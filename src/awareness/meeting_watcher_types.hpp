#pragma once
// The supported meeting apps and why the watcher can be degraded: small value types the
// adapters, the watcher and its consumers share.
#include <cstdint>
#include <optional>
#include <string>

namespace tq::meeting_watcher {

// One byte; 2 stands for none wherever an optional app is stored.
enum class MeetingApp : uint8_t { Teams = 0, MeetChrome = 1, None = 2 };

inline const char* app_id(MeetingApp a) { return a == MeetingApp::Teams ? "teams" : "meet_chrome"; }
inline const char* app_display_name(MeetingApp a) {
  return a == MeetingApp::Teams ? "Microsoft Teams" : "Google Meet";
}

// One byte; 4 stands for no reason.
enum class DegradedReason : uint8_t { NoPermission = 0, UnsupportedApp = 1, AdapterFailed = 2, BackgroundTab = 3, None = 4 };

inline const char* reason_text(DegradedReason r) {
  switch (r) {
    case DegradedReason::NoPermission: return "no_permission";
    case DegradedReason::UnsupportedApp: return "unsupported_app";
    case DegradedReason::AdapterFailed: return "adapter_failed";
    case DegradedReason::BackgroundTab: return "background_tab";
    case DegradedReason::None: break;
  }
  return "";
}

}  // namespace tq::meeting_watcher
