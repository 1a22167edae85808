// settings.json as the user (or another program) may have left it, read by the front end's
// store and by the back end's key reader.
#include <fuzzer/FuzzedDataProvider.h>

#include "app/settings_store.hpp"
#include "common.hpp"
#include "platform/paths.hpp"
#include "platform/settings.hpp"

using namespace tq;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  std::string key = fdp.ConsumeRandomLengthString(64);
  std::string file = fdp.ConsumeRemainingBytesAsString();
  auto dir = paths::data_dir();
  auto path = fuzz::write_input(dir / settings::kFileName, reinterpret_cast<const uint8_t*>(file.data()), file.size());

  (void)settings::read_all();
  (void)settings::read(key);
  (void)settings::read("calendar_auto_record");
  (void)settings_store::read_store_file(path);

  settings_store::StoreSet set([dir] { return dir; });
  if (auto rid = set.load(settings::kFileName)) {
    (void)set.get(*rid, key);
    (void)set.keys(*rid);
    (void)set.entries(*rid);
    (void)set.length(*rid);
    (void)set.reload(*rid);
    (void)set.close(*rid);
  }
  (void)set.load(key);  // the store's name comes from the page too
  return 0;
}
