/*
 * Each class stands in for one shell port and keeps its record in memory. A test first scripts the
 * behaviour through refuse, fail_with, choose or vanish, lets the code under test call the
 * overrides, and then reads the record back. Shortcuts, notifier and save dialog guard their state
 * with a mutex and hand out copies; tray and window expose plain atomics.
 */
#pragma once
// In-process shell ports for tests: shortcuts that remember what is registered and can be
// told to refuse some, notifications that record (or fail), a tray and a window that count.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/shell_ports.hpp"

namespace tq::fakes {

class FakeShortcuts final : public shell_ports::GlobalShortcuts {
 public:
  // Registering `s` fails with `text` from now on.
  void refuse(const shell_ports::Shortcut& s, std::string text) {
    std::lock_guard lk(mu_);
    refused_.emplace_back(s, std::move(text));
  }
  Status register_shortcut(const shell_ports::Shortcut& s) override {
    std::lock_guard lk(mu_);
    // Refusals are checked before duplicates, so refusing a shortcut that is already registered
    // changes the error it gets. If one shortcut is refused twice, the earlier text wins.
    for (const auto& [r, text] : refused_)
      if (r == s) return Error(text);
    if (std::find(registered_.begin(), registered_.end(), s) != registered_.end())
      return Error("HotKey already registered");
    registered_.push_back(s);
    // Counts successful registrations and is not lowered by unregister_shortcut: register,
    // unregister, register leaves 2 here and one entry in registered_.
    ++registrations_;
    return ok();
  }
  Status unregister_shortcut(const shell_ports::Shortcut& s) override {
    std::lock_guard lk(mu_);
    auto it = std::find(registered_.begin(), registered_.end(), s);
    if (it == registered_.end()) return Error("not registered");
    registered_.erase(it);
    return ok();
  }
  std::vector<shell_ports::Shortcut> registered() const {
    std::lock_guard lk(mu_);
    return registered_;
  }
  int registrations() const {
    std::lock_guard lk(mu_);
    return registrations_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<shell_ports::Shortcut> registered_;
  std::vector<std::pair<shell_ports::Shortcut, std::string>> refused_;
  int registrations_ = 0;
};

class FakeNotifier final : public shell_ports::Notifier {
 public:
  void fail_with(std::string text) {
    std::lock_guard lk(mu_);
    fail_ = std::move(text);
  }
  Status notify(const std::string& title, const std::string& body) override {
    std::lock_guard lk(mu_);
    // The text stays set after use, so later calls fail too, and a failed notification is not
    // added to shown_.
    if (fail_) return Error(*fail_);
    shown_.emplace_back(title, body);
    return ok();
  }
  std::vector<std::pair<std::string, std::string>> shown() const {
    std::lock_guard lk(mu_);
    return shown_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> fail_;
  std::vector<std::pair<std::string, std::string>> shown_;
};

class FakeTray final : public shell_ports::Tray {
 public:
  void refresh_retro() override { ++refreshes; }
  bool retro_indicator_ready() override { return ready.load(); }
  std::atomic<int> refreshes{0};
  std::atomic<bool> ready{true};
};

class FakeMainWindow final : public shell_ports::MainWindow {
 public:
  void show_main_window() override { ++shown; }
  std::atomic<int> shown{0};
};

// Answers every dialog at once with the scripted path (none: cancelled), or drops the answer
// when told to vanish. Remembers what it was asked.
class FakeSaveDialog final : public shell_ports::SaveDialog {
 public:
  void ask(const shell_ports::SaveRequest& request, Answer answer) override {
    // The choice is copied out under the lock and answered after it is released: mu_ is not
    // recursive, so a callback that called ask, choose or asked would otherwise deadlock.
    std::optional<std::filesystem::path> choice;
    {
      std::lock_guard lk(mu_);
      asked_.push_back(request);
      // The request is already recorded, so asked() lists it although its answer is not called.
      if (vanish) return;
      choice = choice_;
    }
    answer(choice);
  }
  // The choice is not used up by a dialog; it answers later ones too until it is replaced.
  void choose(std::optional<std::filesystem::path> p) {
    std::lock_guard lk(mu_);
    choice_ = std::move(p);
  }
  std::vector<shell_ports::SaveRequest> asked() const {
    std::lock_guard lk(mu_);
    return asked_;
  }
  std::atomic<bool> vanish{false};

 private:
  mutable std::mutex mu_;
  std::optional<std::filesystem::path> choice_;
  std::vector<shell_ports::SaveRequest> asked_;
};

}  // namespace tq::fakes
