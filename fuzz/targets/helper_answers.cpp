// What the outside helpers answer: the vision helper's JSON lines and the names read off a
// meeting window, and the language-model runner's notes and error output as the notes and
// to-dos read them.
#include <fuzzer/FuzzedDataProvider.h>

#include "awareness/vision.hpp"
#include "awareness/vlm.hpp"
#include "notes/llm.hpp"
#include "notes/todos.hpp"
#include "util/json.hpp"

using namespace tq;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  std::string aliases = fdp.ConsumeRandomLengthString(64);
  std::string line = fdp.ConsumeRandomLengthString(8192);
  std::string text = fdp.ConsumeRemainingBytesAsString();

  if (auto r = vision::parse_raw_result(line); r.ok() && r.value().names)
    for (const auto& n : *r.value().names) {
      (void)vision::keep_name(n);
      (void)vision::to_json(n).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
  (void)vlm::parse_roster_answer(text);
  (void)llm::error_line(text);
  std::string deduped = llm::dedupe_note_sections(text);
  for (const auto& item : todos::extract_action_items(deduped))
    (void)todos::is_owner_assignee(item.assignee, {aliases});
  return 0;
}
