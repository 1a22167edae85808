// The speech engine on whisper.cpp.
#include <whisper.h>

#include <mutex>

#include "audio/transcriber.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tq::transcriber {
namespace {

// whisper.cpp and ggml talk a lot on standard error; only their errors reach our log.
void quiet_whisper_log(ggml_log_level level, const char* text, void*) {
  // Whisper.cpp may call this hook with no text, so the null test must come before the trim.
  if (level != GGML_LOG_LEVEL_ERROR || !text) return;
  std::string_view t = text::trim(text);
  if (!t.empty()) log("[transcriber] ", "whisper: {}", t);
}

// The hook belongs to the whole process, so it is set once however many models are loaded. load()
// calls this before it touches the model, so loading is already quiet.
void install_log_once() {
  static std::once_flag once;
  std::call_once(once, [] { whisper_log_set(quiet_whisper_log, nullptr); });
}

// Frees the decoding state on every way out, including the early error returns below. A state that
// failed to start is null and is skipped.
struct StateGuard {
  whisper_state* s;
  ~StateGuard() {
    if (s) whisper_free_state(s);
  }
};

// Owns one loaded model. The model comes without a decoding state, so full() and detect_language()
// each make their own and leave nothing behind for the next call.
class WhisperContext final : public SpeechContext {
 public:
  explicit WhisperContext(whisper_context* ctx) : ctx_(ctx) {}
  ~WhisperContext() override { whisper_free(ctx_); }

  // Copies the segments out before the state, which owns their text, is freed. Times stay in
  // whisper.cpp's unit of 10 ms, so 150 means 1.5 s.
  Result<std::vector<EngineSegment>> full(std::span<const float> samples,
                                          const DecodeOptions& options) override {
    StateGuard state{whisper_init_state(ctx_)};
    if (!state.s) return make_error("whisper_init_state failed").context("create_state");
    // Both pointers reach into options, which outlives the decode below.
    const char* lang = options.language ? options.language->c_str() : nullptr;
    const char* prompt = options.prompt ? options.prompt->c_str() : nullptr;
    whisper_full_params params = whisper_pass_params(lang, prompt, options.threads);
    const int rc = whisper_full_with_state(ctx_, state.s, params, samples.data(), static_cast<int>(samples.size()));
    if (rc != 0) return make_error("whisper_full returned {}", rc).context("whisper full inference");
    const int n = whisper_full_n_segments_from_state(state.s);
    std::vector<EngineSegment> out;
    // A negative count cast to size_t would ask for a huge reserve.
    out.reserve(static_cast<size_t>(std::max(n, 0)));
    for (int i = 0; i < n; ++i) {
      const char* text = whisper_full_get_segment_text_from_state(state.s, i);
      if (!text) return make_error("no text for segment {}", i).context("segment_text");
      // Byte-level tokens can split a character; keep the text valid UTF-8.
      out.push_back({whisper_full_get_segment_t0_from_state(state.s, i),
                     whisper_full_get_segment_t1_from_state(state.s, i), text::sanitize_utf8(text)});
    }
    return out;
  }

  Result<LanguageGuess> detect_language(std::span<const float> samples, int threads) override {
    StateGuard state{whisper_init_state(ctx_)};
    if (!state.s) return make_error("whisper_init_state failed").context("create_state");
    // The detector works on the spectrogram kept in the state, so this has to come first.
    if (whisper_pcm_to_mel_with_state(ctx_, state.s, samples.data(), static_cast<int>(samples.size()), threads) != 0) {
      return make_error("mel spectrogram failed");
    }
    // Language ids start at 0, so the table needs one entry more than the highest id.
    std::vector<float> probs(static_cast<size_t>(whisper_lang_max_id() + 1), 0.0f);
    const int id = whisper_lang_auto_detect_with_state(ctx_, state.s, 0, threads, probs.data());
    // Failure comes back as a negative id; the upper test keeps the index into probs valid.
    if (id < 0 || static_cast<size_t>(id) >= probs.size()) return make_error("language detection failed ({})", id);
    const char* code = whisper_lang_str(id);
    if (!code) return make_error("no code for language id {}", id);
    return LanguageGuess{code, probs[static_cast<size_t>(id)]};
  }

 private:
  whisper_context* ctx_;
};

class WhisperEngine final : public SpeechEngine {
 public:
  Result<std::shared_ptr<SpeechContext>> load(const std::filesystem::path& model) override {
    install_log_once();
    whisper_context_params cparams = whisper_context_default_params();
    // Pinned, not left to the release: newer ones turn flash attention on by default.
    cparams.use_gpu = true;
    cparams.flash_attn = false;
    cparams.gpu_device = 0;
    cparams.dtw_token_timestamps = false;
    whisper_context* ctx = whisper_init_from_file_with_params_no_state(model.c_str(), cparams);
    if (!ctx) {
      return make_error("failed to load model {}", text::debug_quote(text::sanitize_utf8(model.string())))
          .context("WhisperContext::new");
    }
    return std::shared_ptr<SpeechContext>(std::make_shared<WhisperContext>(ctx));
  }
};

}  // namespace

std::shared_ptr<SpeechEngine> whisper_engine() { return std::make_shared<WhisperEngine>(); }

// The result holds both pointers without copying the text, so the strings must live until the
// decode has ended.
whisper_full_params whisper_pass_params(const char* language, const char* prompt, int threads) {
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.strategy = WHISPER_SAMPLING_GREEDY;
  p.greedy.best_of = 1;
  p.n_threads = threads;
  p.initial_prompt = prompt;
  p.language = language;
  // True would stop after detection. With a null language, whisper.cpp still detects one and then
  // transcribes.
  p.detect_language = false;
  p.translate = false;
  p.print_special = false;
  p.print_progress = false;
  p.print_realtime = false;
  p.print_timestamps = false;
  p.suppress_blank = true;
  p.suppress_nst = true;
  p.temperature = 0.0f;
  // A decode that fails the thresholds is tried again at 0.2, 0.4 and so on up to 1.0.
  p.temperature_inc = 0.2f;
  p.logprob_thold = -1.0f;
  p.no_speech_thold = 0.6f;
  return p;
}

}  // namespace tq::transcriber
