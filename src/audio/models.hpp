#pragma once
// The model cache (the "models" folder of the data folder) and the one downloader through
// which every model file enters it. A download streams into "<name>.partial" beside its
// final place and is renamed only when complete, so a file under its final name is whole.
// A process-wide registry keeps one download per (kind, model id) and lets the front end
// list and cancel them.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/event_sink.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::netmeter {
class Meter;
}

namespace tq::models {

inline constexpr std::string_view kDownloadEvent = "whisper://download";
inline constexpr uint64_t kProgressStep = 262'144;
inline constexpr uint64_t kMinCachedBytes = 1'024;  // a cached file must be larger
inline constexpr std::string_view kUserAgent = "tarnquill/0.1";

struct DownloadProgress {
  std::string kind;  // "whisper", "llm" or "diarization"
  std::string model_id;
  uint64_t bytes = 0;
  std::optional<uint64_t> total;
  bool done = false;
  std::optional<std::string> error;

  bool operator==(const DownloadProgress&) const = default;
  // {"kind", "model_id", "bytes", "total", "done", "error"} in that order.
  Json to_json() const;

  static DownloadProgress progress(std::string kind, std::string model_id, uint64_t bytes,
                                   std::optional<uint64_t> total);
  static DownloadProgress done_ok(std::string kind, std::string model_id, uint64_t bytes,
                                  std::optional<uint64_t> total);
  static DownloadProgress done_err(std::string kind, std::string model_id, std::string error);
};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

std::filesystem::path cache_path(const std::filesystem::path& app_data_dir, std::string_view file);
// The file is there and larger than 1,024 bytes.
bool is_cached(const std::filesystem::path& app_data_dir, std::string_view file);
std::optional<uint64_t> cached_size(const std::filesystem::path& app_data_dir, std::string_view file);
// A missing file is success.
Status delete_cached(const std::filesystem::path& app_data_dir, std::string_view file);

// Downloads url into the cache under `file`, reporting on kDownloadEvent; answers the cached
// path. Blocks until done: run it on a worker thread. The transfer is a "model_download"
// operation of the meter.
Result<std::filesystem::path> download(EventSink& events, std::string_view kind, std::string_view model_id,
                                       std::string_view url, std::string_view file,
                                       const std::filesystem::path& app_data_dir);
Result<std::filesystem::path> download(EventSink& events, netmeter::Meter& meter, std::string_view kind,
                                       std::string_view model_id, std::string_view url, std::string_view file,
                                       const std::filesystem::path& app_data_dir);

// Registry of downloads in progress, keyed "{kind}:{model_id}".
CancelFlag register_download(std::string_view kind, std::string_view model_id, std::optional<uint64_t> total);
void update_registry(std::string_view kind, std::string_view model_id, uint64_t bytes, std::optional<uint64_t> total);
void unregister(std::string_view kind, std::string_view model_id);
void cancel(std::string_view kind, std::string_view model_id);
std::vector<DownloadProgress> list_active();

}  // namespace tq::models
