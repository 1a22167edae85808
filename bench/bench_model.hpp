#pragma once
// The random-weight speech model the transcription benchmarks share: the real tiny model's
// dimensions, with a decoder that ends each window at once so runs finish in bounded time.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace tq::bench {

// Creates a fresh folder named after the benchmark and writes the model into it.
inline std::optional<std::filesystem::path> make_tiny_dims_model(const std::string& bench_name) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("tq-bench-" + bench_name + "-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path model = dir / "ggml-tiny-dims-random.bin";
  const fs::path gen = fs::path(__FILE__).parent_path().parent_path() / "tests/fixtures/make_tiny_whisper.py";
  const std::string cmd = "/usr/bin/python3 '" + gen.string() + "' '" + model.string() +
                          "' --state 384 --heads 6 --layers 4 --eot 1 >/dev/null";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "could not generate the model with %s\n", gen.c_str());
    return std::nullopt;
  }
  return model;
}

}  // namespace tq::bench
