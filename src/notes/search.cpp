/*
 * Prepares a question about past meetings for a language model. The question is reduced to search
 * terms, the transcript lines holding them are gathered with their neighbours into ranked
 * excerpts, and the excerpts are numbered into a prompt that ends with the question. Terms are
 * looked for as substrings of lower-cased lines, so they must be lower case themselves, as the
 * extraction here makes them. The functions share nothing but constant word lists and the bracket
 * numbers, which the system prompt tells the model to cite.
 */
#include "notes/search.hpp"

#include <time.h>

#include <algorithm>
#include <array>
#include <unordered_set>

#include "util/text.hpp"

namespace tq::search {

namespace {

// The entries have no apostrophes because tokens() drops them: "don't" is looked up as "dont". A
// new contraction must be added in that form, in lower case.
const std::unordered_set<std::string_view>& stop_words() {
  static const std::unordered_set<std::string_view> words = {
      "a", "an", "the", "this", "that", "these", "those", "such", "each", "every", "either", "neither",
      "both", "few", "many", "much", "more", "most", "other", "another", "some", "any", "all", "own",
      "same", "several", "am", "is", "are", "was", "were", "be", "been", "being", "do", "does", "did",
      "doing", "done", "have", "has", "had", "having", "will", "would", "shall", "should", "can", "could",
      "may", "might", "must", "wont", "cant", "dont", "didnt", "doesnt", "isnt", "arent", "wasnt",
      "werent", "havent", "hasnt", "hadnt", "wouldnt", "couldnt", "shouldnt", "i", "we", "you", "he",
      "she", "it", "they", "me", "us", "him", "her", "them", "my", "our", "your", "his", "its", "their",
      "mine", "ours", "yours", "hers", "theirs", "myself", "yourself", "ourselves", "themselves", "im",
      "ive", "id", "weve", "wed", "youre", "youve", "theyre", "theyve", "hes", "shes", "whats", "whos",
      "wheres", "whens", "hows", "thats", "lets", "there", "theres", "here", "what", "which", "who",
      "whom", "whose", "when", "where", "why", "how", "of", "to", "in", "on", "at", "by", "for", "with",
      "about", "against", "between", "into", "through", "during", "before", "after", "above", "below",
      "from", "up", "down", "out", "off", "over", "under", "again", "further", "then", "once", "as",
      "than", "via", "per", "vs", "and", "or", "but", "nor", "not", "no", "yes", "so", "if", "because",
      "while", "until", "although", "though", "also", "just", "only", "too", "very", "really", "please",
      "ok", "okay", "well", "now", "ever", "still", "yet", "say", "says", "said", "saying", "tell",
      "told", "tells", "telling", "talk", "talked", "talking", "ask", "asked", "asking", "mention",
      "mentioned", "mentions", "get", "got", "gets", "getting", "go", "goes", "going", "went", "come",
      "came", "coming", "want", "wants", "wanted", "need", "needs", "needed", "know", "knows", "knew",
      "think", "thinks", "thought"};
  return words;
}

const std::unordered_set<std::string_view>& number_words() {
  static const std::unordered_set<std::string_view> words = {
      "zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine",
      "ten", "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen",
      "twenty", "thirty", "forty", "fifty", "hundred", "thousand", "dozen"};
  return words;
}

struct Token {
  std::string word;  // letters and digits only, lower case
  bool capital = false;
};

// Cuts at whitespace only, so "follow-up" becomes the single word "followup". Pieces without a
// letter or digit vanish.
std::vector<Token> tokens(std::string_view question) {
  std::vector<Token> out;
  for (const auto& piece : text::split_whitespace(question)) {
    std::u32string kept;
    for (char32_t c : text::decode_utf8(piece))
      if (text::is_alphanumeric(c)) kept.push_back(c);
    if (kept.empty()) continue;
    // The capital is read from the first kept character, before lower-casing, so an opening quote
    // or bracket does not hide it.
    out.push_back({text::to_lower(text::encode_utf8(kept)), text::is_uppercase(kept.front())});
  }
  return out;
}

void add_unique(std::vector<std::string>& list, std::string s) {
  if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(std::move(s));
}

// A leading "[stamp] Speaker:" holds digits of its own, which say nothing about the line.
bool has_number(std::string_view line) {
  // The bracket is sought first because the stamp may hold colons itself: "[00:12] Ben: we need 5"
  // is cut to " we need 5". A line without "]" is searched whole.
  if (size_t b = line.find(']'); b != std::string_view::npos) {
    line.remove_prefix(b + 1);
    if (size_t c = line.find(':'); c != std::string_view::npos) line.remove_prefix(c + 1);
  }
  const std::string lower = text::to_lower(line);
  if (lower.find_first_of("0123456789") != std::string::npos) return true;
  // Letters are gathered into whole words, so "someone" does not count as "one", while
  // "twenty-five" is split at the hyphen and does count. The last word may have no separator after
  // it, hence the final check at the return.
  std::u32string word;
  auto is_number_word = [&] { return !word.empty() && number_words().count(text::encode_utf8(word)) > 0; };
  for (char32_t c : text::decode_utf8(lower)) {
    if (text::is_alphanumeric(c)) {
      word.push_back(c);
      continue;
    }
    if (is_number_word()) return true;
    word.clear();
  }
  return is_number_word();
}

struct Window {
  size_t start = 0, end = 0;  // inclusive
  size_t distinct = 0;
  bool number = false;
};

std::string cut_body(std::string_view body) {
  std::string_view t = text::trim(body);
  // The limit counts Unicode scalars and not bytes, so the cut cannot fall inside a multi-byte
  // character.
  if (text::scalar_count(t) <= 1500) return std::string(t);
  return text::take_scalars(t, 1500) + " \u2026";
}

}  // namespace

Json AskAnswer::to_json() const {
  Json j = Json::object();
  j["answer"] = answer;
  j["cited_meeting_ids"] = cited_meeting_ids;
  return j;
}

// Runs of two or more capitalised words become phrases, followed by the single words. "What did
// Harbor Bridge cost in May?" gives "harbor bridge", "harbor", "bridge", "cost"; "What" and "May"
// are stop words and neither start nor extend a run.
std::vector<std::string> extract_question_terms(std::string_view question) {
  const auto toks = tokens(question);
  const auto& stop = stop_words();
  auto starts_run = [&](const Token& t) { return t.capital && !stop.count(t.word); };
  std::vector<std::string> terms;
  for (size_t i = 0; i < toks.size();) {
    if (!starts_run(toks[i])) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < toks.size() && starts_run(toks[j])) ++j;
    if (j - i >= 2) {
      std::string phrase = toks[i].word;
      for (size_t k = i + 1; k < j; ++k) phrase += " " + toks[k].word;
      add_unique(terms, std::move(phrase));
    }
    // Going on from the end of the run keeps its tail from being taken as a shorter phrase of its
    // own.
    i = j;
  }
  // Words of a phrase are added singly too, so a line naming just one of them still matches. Stop
  // words and single characters are left out.
  for (const auto& t : toks)
    if (text::scalar_count(t.word) >= 2 && !stop.count(t.word)) add_unique(terms, t.word);
  return terms;
}

std::string build_meeting_body(std::string_view notes_in, std::string_view transcript,
                               const std::vector<std::string>& terms) {
  const std::string_view notes = text::trim(notes_in);
  // The answer when there is nothing to search for or nothing was found: the whole notes, or the
  // whole transcript if the notes are blank.
  auto plain = [&] { return std::string(notes.empty() ? text::trim(transcript) : notes); };
  if (terms.empty()) return plain();

  std::vector<std::string_view> lines;
  // After the last line pos is one past the size, which ends the loop. Blank lines are not kept,
  // so the indexes and window sizes below count only lines with text.
  for (size_t pos = 0; pos <= transcript.size();) {
    size_t nl = transcript.find('\n', pos);
    if (nl == std::string_view::npos) nl = transcript.size();
    std::string_view l = text::trim(transcript.substr(pos, nl - pos));
    if (!l.empty()) lines.push_back(l);
    pos = nl + 1;
  }
  // Per line, the indexes of the terms it holds.
  std::vector<std::vector<size_t>> matched(lines.size());
  std::vector<size_t> hits;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string lower = text::to_lower(lines[i]);
    for (size_t t = 0; t < terms.size(); ++t)
      if (lower.find(terms[t]) != std::string::npos) matched[i].push_back(t);
    if (!matched[i].empty()) hits.push_back(i);
  }
  if (hits.empty()) return plain();

  // Cannot wrap below zero: a hit exists, so there is at least one line.
  const size_t last = lines.size() - 1;
  std::vector<Window> windows;
  for (size_t h : hits) {  // hits ascend, so the windows come sorted by start, then end
    // Five lines on each side of the hit, held inside the transcript; the comparison keeps the
    // unsigned subtraction from wrapping. Windows that overlap or touch are merged: hits at 7 and
    // 18 give 2 to 12 and 13 to 23, which become 2 to 23.
    Window w{h >= 5 ? h - 5 : 0, std::min(h + 5, last)};
    if (!windows.empty() && w.start <= windows.back().end + 1) windows.back().end = std::max(windows.back().end, w.end);
    else windows.push_back(w);
  }
  // -1 means not yet looked at. Neighbouring hits ask about the same lines, and this way each is
  // scanned at most once.
  std::vector<char> number(lines.size(), -1);
  auto line_number = [&](size_t i) {
    if (number[i] < 0) number[i] = has_number(lines[i]) ? 1 : 0;
    return number[i] == 1;
  };
  for (auto& w : windows) {
    // Counts different terms and not occurrences, so a word repeated on many lines does not raise
    // a window's rank.
    std::vector<bool> seen(terms.size(), false);
    for (size_t i = w.start; i <= w.end; ++i)
      for (size_t t : matched[i])
        if (!seen[t]) {
          seen[t] = true;
          ++w.distinct;
        }
    for (size_t i = w.start; i <= w.end && !w.number; ++i) {
      if (matched[i].empty()) continue;
      // A number counts on the matching line or directly beside it, since a figure may be spoken
      // in the line before or after the term.
      w.number = line_number(i) || (i > 0 && line_number(i - 1)) || (i < last && line_number(i + 1));
    }
  }
  // More distinct terms come first, then a nearby number decides; the stable sort leaves remaining
  // ties in transcript order.
  std::stable_sort(windows.begin(), windows.end(), [](const Window& a, const Window& b) {
    if (a.distinct != b.distinct) return a.distinct > b.distinct;
    return a.number && !b.number;
  });

  std::string excerpt;
  // Counts transcript lines over all windows together. With windows of 22 and 11 lines, the second
  // gives its first 10 and later ones are left out.
  size_t budget = 32;
  for (const auto& w : windows) {
    if (budget == 0) break;
    const size_t take = std::min(w.end - w.start + 1, budget);
    if (!excerpt.empty()) excerpt += "\n\n";
    for (size_t i = 0; i < take; ++i) {
      if (i) excerpt += '\n';
      excerpt.append(lines[w.start + i]);
    }
    budget -= take;
  }
  if (notes.empty()) return excerpt;
  return "Relevant transcript lines:\n" + excerpt + "\n\nMeeting notes summary:\n" + std::string(notes);
}

std::string ask_date(int64_t unix_secs) {
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t t = static_cast<time_t>(unix_secs);
  struct tm tm {};
  // The day is that of the local time zone. localtime_r returns null when the year does not fit
  // its field.
  if (!::localtime_r(&t, &tm)) return "unknown date";
  return fmt::format("{} {}, {}", kMonths[static_cast<size_t>(tm.tm_mon)], tm.tm_mday,
                     static_cast<int64_t>(tm.tm_year) + 1900);
}

std::string build_ask_prompt(std::string_view question, const std::vector<MeetingExcerpt>& excerpts,
                             bool fallback) {
  std::string out = fallback
                        ? "No meetings strongly matched the question's keywords, so here are excerpts from the most "
                          "recent meetings instead. They may not be relevant \u2014 if they do not contain the "
                          "answer, say so plainly:"
                        : "Here are excerpts from your most relevant meetings:";
  out += "\n\n";
  size_t n = 0;
  for (const auto& e : excerpts) {
    // Numbers start at 1 and follow the order of the excerpts, so tracing a cited [2] back to its
    // meeting means keeping that same order.
    out += fmt::format("[{}] {} ({})\n", ++n, text::trim(e.title), ask_date(e.started_at));
    out += cut_body(e.body);
    out += "\n\n";
  }
  out += "Based only on the meetings above, answer this question:\n";
  out.append(question);
  return out;
}

const std::string& ask_system_prompt() {
  static const std::string prompt =
      "You are a helpful assistant answering questions about the user's own past meetings. You are given "
      "excerpts from the most relevant meetings, each labeled like [1], [2] with its title and date. Answer the "
      "user's question using ONLY the information in these excerpts. Be concise and specific. When you use "
      "information from a meeting, cite it inline by its bracket number, e.g. \"(see [2])\". If the excerpts do "
      "not contain the answer, say so plainly rather than guessing. Do not invent meetings, names, dates, or "
      "facts that are not in the excerpts.";
  return prompt;
}

}  // namespace tq::search
