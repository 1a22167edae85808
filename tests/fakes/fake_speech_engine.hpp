#pragma once
// A scripted speech engine for tests of the logic above the model: each decoding pass pops
// the next scripted answer (or asks a callback), language detection answers what it is told,
// and every call is recorded.
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "audio/transcriber.hpp"

namespace tq::testing {

class FakeSpeechEngine : public transcriber::SpeechEngine {
 public:
  struct FullCall {
    size_t samples = 0;
    transcriber::DecodeOptions options;
  };
  struct Script {
    int loads = 0;
    std::vector<std::filesystem::path> loaded;
    std::optional<Error> load_error;
    // One scripted answer of a pass: segments, or an error.
    struct Pass {
      Pass(std::vector<transcriber::EngineSegment> s) : segments(std::move(s)) {}  // NOLINT
      Pass(Error e) : error(std::move(e)) {}                                       // NOLINT
      std::vector<transcriber::EngineSegment> segments;
      std::optional<Error> error;
    };
    std::deque<Pass> passes;  // popped per pass
    // Used when the queue is empty; default: no segments.
    std::function<Result<std::vector<transcriber::EngineSegment>>(std::span<const float>)> on_full;
    Result<transcriber::LanguageGuess> language = transcriber::LanguageGuess{"en", 0.9f};
    std::vector<FullCall> full_calls;
    std::vector<size_t> detect_calls;  // window lengths
  };

  std::shared_ptr<Script> script = std::make_shared<Script>();

  Result<std::shared_ptr<transcriber::SpeechContext>> load(const std::filesystem::path& model) override {
    ++script->loads;
    script->loaded.push_back(model);
    if (script->load_error) return Error(*script->load_error).context("WhisperContext::new");
    return std::shared_ptr<transcriber::SpeechContext>(std::make_shared<Context>(script));
  }

 private:
  class Context : public transcriber::SpeechContext {
   public:
    explicit Context(std::shared_ptr<Script> s) : s_(std::move(s)) {}
    Result<std::vector<transcriber::EngineSegment>> full(std::span<const float> samples,
                                                         const transcriber::DecodeOptions& o) override {
      s_->full_calls.push_back({samples.size(), o});
      if (!s_->passes.empty()) {
        Script::Pass p = std::move(s_->passes.front());
        s_->passes.pop_front();
        if (p.error) return *p.error;
        return std::move(p.segments);
      }
      if (s_->on_full) return s_->on_full(samples);
      return std::vector<transcriber::EngineSegment>{};
    }
    Result<transcriber::LanguageGuess> detect_language(std::span<const float> samples, int) override {
      s_->detect_calls.push_back(samples.size());
      return s_->language;
    }

   private:
    std::shared_ptr<Script> s_;
  };
};

}  // namespace tq::testing
