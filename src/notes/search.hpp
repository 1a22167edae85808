#pragma once
// Asking a question over past meetings: the question's search terms, the excerpt of one
// meeting around the lines that matter, and the prompts for the local model.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace tq::search {

struct AskAnswer {
  std::string answer;
  std::vector<std::string> cited_meeting_ids;

  bool operator==(const AskAnswer&) const = default;
  Json to_json() const;  // {"answer", "cited_meeting_ids"}
};

// One meeting as the prompt shows it. started_at in Unix seconds.
struct MeetingExcerpt {
  std::string meeting_id;
  std::string title;
  std::string body;
  int64_t started_at = 0;
};

// Capitalised runs of two or more words first (as phrases), then every word of two or more
// characters; stop words left out, duplicates dropped.
std::vector<std::string> extract_question_terms(std::string_view question);

// The lines around the transcript's hits (at most 32, best windows first) with the notes
// below them; the notes, else the transcript, when nothing matches.
std::string build_meeting_body(std::string_view notes, std::string_view transcript,
                               const std::vector<std::string>& terms);

// The user prompt: the introduction (the most-recent wording when `fallback`), each excerpt
// numbered with its title and date, the closing line and the question.
std::string build_ask_prompt(std::string_view question, const std::vector<MeetingExcerpt>& excerpts,
                             bool fallback);

const std::string& ask_system_prompt();

// "Mar 5, 2025" in the local time zone, in English whatever the user's locale; "unknown date"
// when the time cannot be converted.
std::string ask_date(int64_t unix_secs);

}  // namespace tq::search
