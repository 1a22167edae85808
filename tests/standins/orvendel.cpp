// Stand-in language-model runner. Scenario:
//   ORVENDEL_STDERR_BYTES  bytes written to stderr before the request is read
//   ORVENDEL_EARLY_EXIT    exit with this code without reading the request
//   ORVENDEL_LOG           file that receives the exact request bytes
//   ORVENDEL_STDOUT / ORVENDEL_STDERR   written after the request was read
//   ORVENDEL_SLEEP_MS      pause before answering
//   ORVENDEL_SIGNAL        raise this signal instead of exiting
//   ORVENDEL_EXIT          exit code (default 0)
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "common.hpp"

using namespace standin;

namespace {

void check_request(const std::string& req) {
  using ordered = nlohmann::ordered_json;
  ordered j;
  try {
    j = ordered::parse(req);
  } catch (const std::exception& e) {
    violation("orvendel", std::string("request is not JSON: ") + e.what());
  }
  if (j.dump() != req) violation("orvendel", "request is not compact JSON, or has bytes after it");
  const char* keys[] = {"max_ctx", "max_tokens", "model_path", "system", "template", "user"};
  if (!j.is_object() || j.size() != 6) violation("orvendel", "request must hold exactly six keys");
  size_t i = 0;
  for (auto it = j.begin(); it != j.end(); ++it, ++i)
    if (it.key() != keys[i]) violation("orvendel", "key " + std::to_string(i) + " is " + it.key());
  if (!j["max_ctx"].is_number_unsigned() || !j["max_tokens"].is_number_unsigned())
    violation("orvendel", "budgets must be non-negative integers");
  for (const char* k : {"model_path", "system", "template", "user"})
    if (!j[k].is_string()) violation("orvendel", std::string(k) + " must be a string");
}

}  // namespace

int main() {
  if (long n = env_long("ORVENDEL_STDERR_BYTES", 0); n > 0) {
    std::string noise(static_cast<size_t>(n), 'n');
    for (size_t i = 99; i < noise.size(); i += 100) noise[i] = '\n';
    write_fd(2, noise);
  }
  if (auto code = env("ORVENDEL_EARLY_EXIT")) return std::atoi(code->c_str());
  const std::string req = read_all_fd(0);
  if (auto log = env("ORVENDEL_LOG")) std::ofstream(*log, std::ios::binary) << req;
  check_request(req);
  if (long ms = env_long("ORVENDEL_SLEEP_MS", 0); ms > 0) sleep_ms(ms);
  if (auto out = env("ORVENDEL_STDOUT")) write_fd(1, *out);
  if (auto err = env("ORVENDEL_STDERR")) write_fd(2, *err);
  if (long sig = env_long("ORVENDEL_SIGNAL", 0); sig > 0) {
    ::signal(static_cast<int>(sig), SIG_DFL);
    ::raise(static_cast<int>(sig));
  }
  return static_cast<int>(env_long("ORVENDEL_EXIT", 0));
}
