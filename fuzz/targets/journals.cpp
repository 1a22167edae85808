// What start-up and the diagnostics panel read back from the logs folder: the app-error
// journal, the network ledger's lines and the names and contents of pending crash reports.
#include <fuzzer/FuzzedDataProvider.h>

#include "common.hpp"
#include "core/diagnostics.hpp"
#include "core/netmeter.hpp"
#include "util/json.hpp"

using namespace tq;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto logs = [] {
    auto d = fuzz::scratch() / "logs";
    std::filesystem::create_directories(d);
    diagnostics::reset_logs_dir_for_testing(d);
    diagnostics::create_crash_folders();
    return d;
  }();
  FuzzedDataProvider fdp(data, size);
  std::string name = fdp.ConsumeRandomLengthString(300);
  std::string report = fdp.ConsumeRandomLengthString(20000);
  std::string journal = fdp.ConsumeRemainingBytesAsString();

  fuzz::write_input(logs / diagnostics::kErrorsFile, reinterpret_cast<const uint8_t*>(journal.data()), journal.size());
  for (auto line : diagnostics::split_lines(journal)) {
    if (auto row = netmeter::parse_history_line(line)) (void)netmeter::to_json(*row);
    if (auto j = json::parse_strict(line)) (void)diagnostics::error_entry_from_json(j.value());
  }

  // A report under a name the file system takes, then the panel and the archive request
  // (which names come from the front end: any text).
  auto pending = logs / "crashes" / "pending";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(pending, ec)) std::filesystem::remove(e.path(), ec);
  bool storable = !name.empty() && name.size() < 250 && name != "." && name != ".." &&
                  name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
  if (storable) fuzz::write_input(pending / name, reinterpret_cast<const uint8_t*>(report.data()), report.size());
  (void)diagnostics::diagnostics_summary("0.0.0").to_json();
  (void)diagnostics::recent_errors(5);
  (void)diagnostics::archive_pending_crash(name);
  (void)diagnostics::truncate_chars(report, 40);
  return 0;
}
