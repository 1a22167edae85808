// What the update host sends: the release manifest, the signature file and (through the
// build setting) the public key.
#include <fuzzer/FuzzedDataProvider.h>

#include "app/updater.hpp"
#include "util/json.hpp"

using namespace tq;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  std::string key_text = fdp.ConsumeRandomLengthString(400);
  std::string signature = fdp.ConsumeRandomLengthString(2000);
  std::string manifest = fdp.ConsumeRemainingBytesAsString();

  auto given = updater::minisign::parse_public_key(key_text);
  // A key of zeros lets signatures that carry a zero key id reach the signature check.
  updater::minisign::PublicKey zeros{};
  std::string comment;
  if (given) (void)updater::minisign::verify(given.value(), "program bytes", signature, &comment);
  if (updater::minisign::verify(zeros, "program bytes", signature, &comment))
    (void)updater::minisign::comment_field(comment, "version");
  (void)updater::minisign::comment_field(signature, "version");

  (void)updater::parse_version(manifest);
  if (auto m = json::parse_strict(manifest)) {
    (void)updater::is_mandatory("1.0.0", m.value());
    if (m.value().is_object() && m.value().contains("version") && m.value()["version"].is_string())
      (void)updater::parse_version(m.value()["version"].get<std::string>());
  }
  return 0;
}
