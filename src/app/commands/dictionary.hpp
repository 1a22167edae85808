#pragma once
// The personal dictionary's commands and its two source scans (the connected calendars'
// invitees and the address books), which also run once at start-up.
#include "audio/dictionary.hpp"
#include "util/result.hpp"

namespace tq::app {
class App;
struct AppState;
}  // namespace tq::app

namespace tq::commands {

// Invitees of the events from 60 days back to 30 days ahead. Holds the calendar lock for the
// fetch and releases it before it takes the database lock.
Result<dictionary::ScanResult> scan_calendar_terms(app::App& app, app::AppState& state);
// The address books, read on the blocking pool before any lock is taken.
Result<dictionary::ScanResult> scan_contacts_terms(app::App& app, app::AppState& state);
// Start-up: one calendar scan, its outcome logged.
void dictionary_autoscan_task(app::App& app, app::AppState& state);

}  // namespace tq::commands
