// Stand-in vision-language model runner. Checks its command line, its image file (regular,
// ours, mode 0600) and that its standard input is empty. Scenario:
//   PEXORIN_ROSTER / PEXORIN_TILE  the answer to the roster and the tile prompt
//   PEXORIN_STDERR                 written to stderr
//   PEXORIN_SLEEP_MS               pause before answering
//   PEXORIN_EXIT                   exit code (default 0)
//   PEXORIN_LOG                    file that receives "<roster|tile> <image path>" per run
#include <sys/stat.h>

#include <cstring>
#include <string_view>

#include "common.hpp"

using namespace standin;

namespace {
constexpr std::string_view kRoster =
    "List the name label shown on every participant tile in this video-call screenshot, one per line, verbatim. "
    "Only names actually visible as tile labels. If none, output NONE.";
constexpr std::string_view kTile =
    "Read the participant name label shown in this video-call tile. Return ONLY the name, verbatim. If no name "
    "label is visible, return NONE.";
}  // namespace

int main(int argc, char** argv) {
  if (argc != 13) violation("pexorin", "expected 12 arguments, got " + std::to_string(argc - 1));
  const char* flags[] = {"-m", "--mmproj", "--image", "-p", "-ngl", "--temp"};
  for (int i = 0; i < 6; ++i)
    if (std::strcmp(argv[1 + 2 * i], flags[i]) != 0) violation("pexorin", std::string("expected ") + flags[i]);
  if (std::string_view(argv[10]) != "99" || std::string_view(argv[12]) != "0")
    violation("pexorin", "expected -ngl 99 --temp 0");
  struct stat st {};
  if (::lstat(argv[6], &st) != 0 || !S_ISREG(st.st_mode)) violation("pexorin", "image is not a regular file");
  if ((st.st_mode & 0777) != 0600 || st.st_uid != ::getuid()) violation("pexorin", "image is not private");
  if (!read_all_fd(0).empty()) violation("pexorin", "standard input is not empty");
  std::string_view prompt = argv[8];
  const bool roster = prompt == kRoster;
  if (!roster && prompt != kTile) violation("pexorin", "unknown prompt");
  append_log("PEXORIN_LOG", std::string(roster ? "roster " : "tile ") + argv[6]);
  if (long ms = env_long("PEXORIN_SLEEP_MS", 0); ms > 0) sleep_ms(ms);
  if (auto err = env("PEXORIN_STDERR")) write_fd(2, *err);
  if (auto out = env(roster ? "PEXORIN_ROSTER" : "PEXORIN_TILE")) write_fd(1, *out);
  return static_cast<int>(env_long("PEXORIN_EXIT", 0));
}
