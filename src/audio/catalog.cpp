/*
 * Builds the lists of downloadable models from fixed tables and joins their relative paths to a
 * server base URL. That base comes from an environment variable after checks on its scheme and
 * authority, with a built-in host as the fallback. Nothing is cached: the lists are put together
 * anew for a call, and the lookups by id search a fresh list, so a changed variable shows in the
 * next result.
 */
#include "audio/catalog.hpp"

#include "util/env.hpp"
#include "util/text.hpp"

namespace tq::catalog {
namespace {

// The repository of the code-hosting account that publishes the segmentation model.
constexpr std::string_view kSegmentationRepo = "tarnquill-models";

// Drops the port before comparing. For "localhost:8080" the last colon ends the host. A bracketed
// IPv6 host has colons of its own, so "[::1]:8080" is cut after the bracket instead; without a
// closing bracket, npos + 1 wraps to 0 and the host is empty, which matches nothing.
bool is_loopback_authority(std::string_view authority) {
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// An authority without path, query, user info or whitespace.
bool plain_authority(std::string_view a) {
  if (a.empty()) return false;
  // The result is pasted between a scheme and a path, so a character that would end the authority
  // or start user info rules the value out. The cast keeps bytes above 127, negative where char is
  // signed, from counting as control characters.
  for (char c : a)
    if (c == '/' || c == '?' || c == '#' || c == '@' || c == '\\' || static_cast<unsigned char>(c) <= ' ')
      return false;
  return true;
}

// Trims the value, strips trailing slashes and then looks at the scheme in any letter case,
// writing it back in lower case. A bare "mirror/" becomes an https base for "mirror", without the
// slash, because model_url adds its own. A value with some other scheme still contains slashes,
// fails plain_authority and gives the default.
std::string base_url(std::string_view env_name, std::string_view fallback) {
  const std::string def = "https://" + std::string(fallback);
  auto v = env::get(std::string(env_name));
  if (!v) return def;
  std::string s(text::trim(*v));
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (text::starts_with_ci(s, "https://")) {
    std::string a = s.substr(8);
    return plain_authority(a) ? "https://" + a : def;
  }
  if (text::starts_with_ci(s, "http://")) {
    std::string a = s.substr(7);
    // Unencrypted http needs a loopback host; for another host the whole value is dropped rather
    // than raised to https.
    return plain_authority(a) && is_loopback_authority(a) ? "http://" + a : def;
  }
  return plain_authority(s) ? "https://" + s : def;
}

std::string model_url(std::string_view path) { return model_base_url() + "/" + std::string(path); }

}  // namespace

// Whatever is not ChatML is answered as "Llama3", so a new enumerator needs its own case here.
std::string_view template_name(ChatTemplate t) { return t == ChatTemplate::ChatML ? "ChatML" : "Llama3"; }

std::string model_base_url() { return base_url(kModelHostEnv, kDefaultModelHost); }
std::string release_base_url() { return base_url(kReleaseHostEnv, kDefaultReleaseHost); }

// Rows come back in table order. The paths have no leading slash, since model_url puts one in, and
// the last column repeats the final segment of the path as the file name.
std::vector<WhisperOption> whisper_options() {
  struct Row {
    const char *id, *name, *description, *path, *file;
    uint32_t size_mb;
  };
  static constexpr Row rows[] = {
      {"ggml-small", "Whisper Small (multilingual)", "Fast, auto-detects the language. Recommended default.",
       "torvemak/whisper.cpp/resolve/main/ggml-small.bin", "ggml-small.bin", 488},
      {"ggml-medium", "Whisper Medium (multilingual)", "More accurate, auto-detects the language.",
       "torvemak/whisper.cpp/resolve/main/ggml-medium.bin", "ggml-medium.bin", 1530},
      {"ggml-large-v3", "Whisper Large v3 (multilingual)",
       "Most accurate, especially for accents and noisy audio. Multilingual.",
       "torvemak/whisper.cpp/resolve/main/ggml-large-v3.bin", "ggml-large-v3.bin", 3094},
      {"ggml-large-v3-turbo", "Whisper Large v3 Turbo (multilingual)",
       "Faster, most accurate for its size. Multilingual.",
       "torvemak/whisper.cpp/resolve/main/ggml-large-v3-turbo.bin", "ggml-large-v3-turbo.bin", 1620},
      {"ggml-small.en", "Whisper Small (English only, faster)", "Fastest. English only.",
       "torvemak/whisper.cpp/resolve/main/ggml-small.en.bin", "ggml-small.en.bin", 488},
      {"ggml-medium.en", "Whisper Medium (English only, faster)", "Good speed/accuracy balance. English only.",
       "torvemak/whisper.cpp/resolve/main/ggml-medium.en.bin", "ggml-medium.en.bin", 1530},
  };
  std::vector<WhisperOption> out;
  for (const auto& r : rows) out.push_back({r.id, r.name, r.description, model_url(r.path), r.file, r.size_mb});
  return out;
}

std::optional<WhisperOption> whisper_by_id(std::string_view id) {
  // Range-for keeps the temporary list alive for the loop, and returning the element copies it, so
  // the result does not point into the list.
  for (auto& o : whisper_options())
    if (o.id == id) return o;
  return std::nullopt;
}

// Works like whisper_options, with the figures for memory and context and the chat template added.
// The initialiser below is positional, so its order must follow the fields of LlmOption.
std::vector<LlmOption> llm_options() {
  struct Row {
    const char *id, *name, *params, *description, *path, *file;
    uint32_t size_mb, min_ram_gb, max_ctx;
    ChatTemplate tmpl;
  };
  static constexpr Row rows[] = {
      {"llama-3.2-1b-q4", "Llama 3.2 1B", "1B", "Tiny and fast. Best for very short summaries.",
       "pellisun/Llama-3.2-1B-Instruct-GGUF/resolve/main/Llama-3.2-1B-Instruct-Q4_K_M.gguf",
       "Llama-3.2-1B-Instruct-Q4_K_M.gguf", 808, 8, 8192, ChatTemplate::Llama3},
      {"llama-3.2-3b-q4", "Llama 3.2 3B", "3B", "Solid summarization quality. Recommended for 8 GB machines.",
       "pellisun/Llama-3.2-3B-Instruct-GGUF/resolve/main/Llama-3.2-3B-Instruct-Q4_K_M.gguf",
       "Llama-3.2-3B-Instruct-Q4_K_M.gguf", 2020, 8, 16384, ChatTemplate::Llama3},
      {"qwen2.5-7b-q4", "Qwen 2.5 7B", "7B", "Noticeably better. Recommended for 16 GB+ machines.",
       "pellisun/Qwen2.5-7B-Instruct-GGUF/resolve/main/Qwen2.5-7B-Instruct-Q4_K_M.gguf",
       "Qwen2.5-7B-Instruct-Q4_K_M.gguf", 4680, 16, 32768, ChatTemplate::ChatML},
      {"qwen2.5-14b-q4", "Qwen 2.5 14B", "14B", "Highest quality. For 32 GB+ machines.",
       "pellisun/Qwen2.5-14B-Instruct-GGUF/resolve/main/Qwen2.5-14B-Instruct-Q4_K_M.gguf",
       "Qwen2.5-14B-Instruct-Q4_K_M.gguf", 8990, 32, 32768, ChatTemplate::ChatML},
  };
  std::vector<LlmOption> out;
  for (const auto& r : rows)
    out.push_back({r.id, r.name, r.params, r.description, model_url(r.path), r.file, r.size_mb, r.min_ram_gb,
                   r.max_ctx, r.tmpl});
  return out;
}

std::optional<LlmOption> llm_by_id(std::string_view id) {
  for (auto& o : llm_options())
    if (o.id == id) return o;
  return std::nullopt;
}

// The two entries come from different servers: the segmentation model from a release download, the
// embedding model from the model host. Overriding one host variable therefore moves just one of
// them.
std::vector<SpeakerModel> speaker_models() {
  return {
      {"pyannote-segmentation-3.0",
       release_base_url() + "/oxbrindle/" + std::string(kSegmentationRepo) +
           "/releases/download/v0.1.0/segmentation-3.0.onnx",
       "segmentation-3.0.onnx"},
      {"wespeaker-ecapa512-lm", model_url("Wespeaker/wespeaker-ecapa-tdnn512-LM/resolve/main/voxceleb_ECAPA512_LM.onnx"),
       "voxceleb_ECAPA512_LM.onnx"},
  };
}

std::optional<SpeakerModel> speaker_model_by_id(std::string_view id) {
  for (auto& m : speaker_models())
    if (m.id == id) return m;
  return std::nullopt;
}

}  // namespace tq::catalog
