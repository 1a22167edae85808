// Personal dictionary terms from outside: address-book fields, calendar titles and
// invitees, and what the user types.
#include <fuzzer/FuzzedDataProvider.h>

#include "audio/dictionary.hpp"
#include "core/calendar_types.hpp"
#include "platform/contacts.hpp"

using namespace tq;

namespace {
// Builds contacts and calendar events from the fuzz input and runs them through the dictionary's
// term extraction, after trying one raw string on sanitize_term. Results are dropped, so only a
// crash or sanitizer report counts.
std::optional<std::string> maybe(FuzzedDataProvider& fdp) {
  if (!fdp.ConsumeBool()) return std::nullopt;
  return fdp.ConsumeRandomLengthString(200);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  (void)dictionary::sanitize_term(fdp.ConsumeRandomLengthString(400));

  std::vector<contacts::Contact> people;
  std::vector<calendar::CalendarEvent> events;
  // Each pass eats at least the bool below, so the loop ends with the input or at 64 records,
  // contacts and events together.
  while (fdp.remaining_bytes() > 0 && people.size() + events.size() < 64) {
    if (fdp.ConsumeBool()) {
      // Braces evaluate left to right, so the same input always fills the same fields.
      people.push_back({maybe(fdp), maybe(fdp), maybe(fdp)});
    } else {
      calendar::CalendarEvent e;
      e.title = fdp.ConsumeRandomLengthString(300);
      size_t n = fdp.ConsumeIntegralInRange<size_t>(0, 4);
      for (size_t i = 0; i < n; ++i) {
        calendar::Attendee a;
        a.email = maybe(fdp);
        a.name = maybe(fdp);
        a.is_self = fdp.ConsumeBool();
        e.attendees.push_back(a);
      }
      events.push_back(std::move(e));
    }
  }
  for (const auto& item : dictionary::contact_items(people)) (void)dictionary::sanitize_term(item.text);
  (void)dictionary::calendar_terms(events);
  return 0;
}
