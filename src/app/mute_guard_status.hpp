#pragma once
// Dezo Dovid's status record, built from its settings, the owner's voiceprint and the
// session: the answer of its status and switch commands.
#include "awareness/mute_guard.hpp"

namespace tq::app {
class App;
struct AppState;
}  // namespace tq::app

namespace tq::mute_guard {
MuteGuardStatus build_status(app::App& app, app::AppState& state);
}  // namespace tq::mute_guard
