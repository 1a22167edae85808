#pragma once
// Names read out of meeting-window images by a local vision-language model. The model runs
// in the outside program pexorin, once per read: the image goes to a private temporary PNG,
// the model, projector, image and prompt go on its command line, and its standard output
// is the answer.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "awareness/vision.hpp"
#include "util/fs.hpp"
#include "util/result.hpp"

namespace tq::vlm {

inline constexpr std::string_view kRosterPrompt =
    "List the name label shown on every participant tile in this video-call screenshot, one per line, "
    "verbatim. Only names actually visible as tile labels. If none, output NONE.";
inline constexpr std::string_view kTilePrompt =
    "Read the participant name label shown in this video-call tile. Return ONLY the name, verbatim. If "
    "no name label is visible, return NONE.";

// A pexorin run that outlasts this is killed ("pexorin sidecar timed out").
inline constexpr int64_t kRunTimeoutMs = 120'000;

// The staged image: deleted when the guard goes.
using TempImage = fs::TempPath;

// Runs pexorin on the image and answers its standard output (not trimmed).
Result<std::string> run_ocr(const std::filesystem::path& image, std::string_view prompt,
                            const std::filesystem::path& model, const std::filesystem::path& projector,
                            int64_t timeout_ms = kRunTimeoutMs);
// A new 0600 "tarnquill-vlm-<16 hex>.png" in the temporary folder holding the bytes.
Result<TempImage> stage_temp_image(const std::vector<uint8_t>& png);
// Intersection over union of at least 0.5.
bool rects_overlap(const vision::Rect& a, const vision::Rect& b);

// The distinct names of a roster answer, in answer order.
std::vector<std::string> parse_roster_answer(std::string_view answer);

Result<std::vector<std::string>> read_roster_names(const std::vector<uint8_t>& png,
                                                   const std::filesystem::path& model,
                                                   const std::filesystem::path& projector,
                                                   int64_t timeout_ms = kRunTimeoutMs);
// The trimmed answer; nothing for an empty answer or NONE.
Result<std::optional<std::string>> read_tile_name(const std::vector<uint8_t>& png,
                                                  const std::filesystem::path& model,
                                                  const std::filesystem::path& projector,
                                                  int64_t timeout_ms = kRunTimeoutMs);

// The worker's memory of the active-speaker ring: whether reading it again can tell more.
class RingTracker {
 public:
  bool should_read(const vision::Rect& rect, int64_t t) const;
  void record(const vision::Rect& rect, const std::optional<std::string>& name, int64_t t);

 private:
  std::optional<int64_t> last_read_ms_;
  std::vector<std::optional<std::string>> reads_;  // at most 2, oldest first
  std::optional<vision::Rect> last_rect_;
};

}  // namespace tq::vlm
