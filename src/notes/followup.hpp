#pragma once
// Follow-up e-mails: the recipients offered from the linked calendar event, the greeting and
// template body of a draft, and the draft handed to the mail program as an unsent message
// file. Nothing here sends mail.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/calendar_types.hpp"
#include "core/db.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::followup {

struct RecipientChip {
  std::optional<std::string> name;
  std::optional<std::string> email;

  bool operator==(const RecipientChip&) const = default;
  Json to_json() const;  // {"name", "email"}, null when absent
  // The object form (either key missing or null; others ignored) or [name, email].
  static Result<RecipientChip> from_json(const Json& v);
};

struct SiblingMeeting {
  std::string id;
  std::string title;
  int64_t started_at = 0;  // Unix s

  bool operator==(const SiblingMeeting&) const = default;
  Json to_json() const;
};

struct FollowUpRecipients {
  std::string source = "none";  // "invite" or "none"
  std::vector<RecipientChip> recipients;
  bool calendar_error = false;
  std::vector<SiblingMeeting> siblings;

  Json to_json() const;
};

struct FollowUpDraft {
  std::string subject;
  std::string body;
  std::string generator;  // "llm" or "fallback"

  bool operator==(const FollowUpDraft&) const = default;
  Json to_json() const;
};

// The invitees other than the user, one chip per address (compared without case); invitees
// known only by name are kept as they come.
std::vector<RecipientChip> assemble_recipients(const std::vector<calendar::Attendee>& attendees,
                                               const std::vector<std::string>& own_addresses);

// "Hi Dana," for one addressed recipient with a name, else "Hi everyone,".
std::string greeting_for(const std::vector<RecipientChip>& recipients);

// The template draft: greeting, thanks, the notes' decisions and next steps (or the notes
// themselves, capped), sign-off.
std::string fallback_body(std::string_view notes, std::string_view greeting);

// The text, or its first `max` characters and "…" when it is longer.
std::string cap_chars(std::string_view text, size_t max);

// The other stored meetings linked to the same calendar event, in list order.
std::vector<SiblingMeeting> sibling_meetings(const std::vector<db::Meeting>& meetings, std::string_view meeting_id,
                                             std::string_view event_id);

// Control characters (C0, DEL, C1) become spaces; then trimmed.
std::string header_safe(std::string_view text);
// A header value: base64 encoded-words when it is not printable ASCII, else (with `quote`) a
// quoted string when it holds address specials, else as it is.
std::string encode_header(std::string_view text, bool quote);
// The body's quoted-printable form, CRLF line endings.
std::string quoted_printable(std::string_view body);

// The unsent message, dated now in the local zone.
std::string build_eml(const std::vector<RecipientChip>& recipients, std::string_view subject,
                      std::string_view body, Clock& clock = system_clock());
// "Sat, 5 Mar 2025 14:03:09 +0100": RFC 2822, English names whatever the user's locale.
std::string rfc2822_date(int64_t unix_secs);

// The one draft file: <data folder>/followup/Follow-up email.eml.
std::filesystem::path eml_path(const std::filesystem::path& data_dir);
// Writes the message there (folder created when missing), replacing the last draft.
Result<std::filesystem::path> write_eml(const std::filesystem::path& data_dir, std::string_view message);

// Opens the file with the desktop's default application (`xdg-open`) and waits for the
// opener to exit. Errors: "could not run open: {os error}", "open exited with {status}".
Status open_path_with_default_app(const std::filesystem::path& path);

}  // namespace tq::followup
