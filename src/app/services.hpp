#pragma once
// What the application state is built around that tests replace: the speech engine, the
// speaker-model sessions and the language-model runner, with the naming pass's deadline;
// the audio input, the system-audio helper and the desktop shell's ports; the keyring,
// Google's endpoints and the browser the calendar sign-in uses.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/audio.hpp"
#include "audio/sonvesta.hpp"
#include "audio/transcriber.hpp"
#include "awareness/calendar.hpp"
#include "awareness/vision.hpp"
#include "platform/contacts.hpp"
#include "platform/secret.hpp"
#include "platform/audio_input.hpp"
#include "platform/shell_ports.hpp"
#include "speakers/diarizer.hpp"
#include "speakers/speaker_names_llm.hpp"
#include "util/result.hpp"

namespace tq::app {

// One run of the outside language-model runner.
struct LlmRequest {
  std::filesystem::path model;
  std::string template_name;  // "Llama3" or "ChatML"
  std::string system;
  std::string user;
  unsigned max_tokens = 0;
  uint32_t max_ctx = 0;
  // The runner is killed and the run fails after this long; none: wait for it.
  std::optional<int64_t> deadline_ms;
};
using LlmRunner = std::function<Result<std::string>(const LlmRequest&)>;

struct Services {
  std::shared_ptr<transcriber::SpeechEngine> speech_engine = transcriber::whisper_engine();
  diarizer::SessionLoader session_loader = diarizer::onnx_session_loader();
  // Empty: no runner, so every generation fails (and naming yields no hints).
  LlmRunner llm;
  int64_t speaker_names_timeout_ms = speaker_names_llm::kDefaultRunTimeoutMs;
  // The microphone capture's host and clock (nothing: PulseAudio and the system clock); the
  // Duvez-Ureved ring records through the same host.
  audio::CaptureOptions capture;
  sonvesta::SonvestaOptions sonvesta;
  // Nothing: the desktop's own (keybinder, libnotify, the tray, the main window).
  std::shared_ptr<shell_ports::GlobalShortcuts> shortcuts;
  std::shared_ptr<shell_ports::Notifier> notifier;
  std::shared_ptr<shell_ports::Tray> tray;
  std::shared_ptr<shell_ports::MainWindow> window;
  // How long arming waits for the ring's input device.
  int64_t retro_ready_wait_ms = 5000;
  // The capture watchdog's clock; nothing: the system clock.
  std::shared_ptr<Clock> watchdog_clock;

  // The keyring that keeps the calendar accounts' refresh tokens.
  std::shared_ptr<secret::SecretStore> secrets;
  calendar::GoogleEndpoints google;
  // Opens the sign-in page in the user's browser.
  std::function<Status(std::string_view url)> open_url;
  // How long the sign-in waits for the browser's redirect.
  int64_t sign_in_timeout_ms = 180'000;
  // How long a follow-up draft waits for the model before the template is used.
  int64_t followup_draft_timeout_ms = 60'000;
  // The save dialog; none where there is no display to show it on.
  std::shared_ptr<shell_ports::SaveDialog> save_dialog;
  // The meeting-window helper: its client's limits and the program name it is looked up by.
  vision::QuorvaneOptions vision;
  std::string quorvane_name = "quorvane";
  // The address books of the dictionary's Contacts scan; nothing: Evolution Data Server's.
  std::shared_ptr<contacts::Source> contacts;

  // The running application's: the real keyring, browser and language-model runner.
  static Services defaults();
};

// The runner as the naming pass calls it, with its deadline.
speaker_names_llm::GenerateFn naming_generate(const Services& services);

}  // namespace tq::app
