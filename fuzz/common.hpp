#pragma once
// Shared by the fuzz targets: a private scratch folder (the data, config and logs folders
// point into it) and a file there holding the current input.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace tq::fuzz {

inline const std::filesystem::path& scratch() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tq-fuzz-XXXXXX").string();
    std::filesystem::path d = ::mkdtemp(tmpl.data());
    ::setenv("XDG_DATA_HOME", (d / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (d / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (d / "cache").c_str(), 1);
    // Removed when the run ends (libFuzzer leaves through exit()).
    static std::filesystem::path owned = d;
    ::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(owned, ec);
    });
    return d;
  }();
  return dir;
}

inline std::filesystem::path write_input(const std::filesystem::path& path, const uint8_t* data, size_t size) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                static_cast<std::streamsize>(size));
  return path;
}

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace tq::fuzz
