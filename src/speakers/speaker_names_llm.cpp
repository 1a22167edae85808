/*
 * Asks a language model who the numbered speakers are and turns its answer into name hints or new
 * segment labels. Segments become input lines, infer_speaker_names runs the model on a worker
 * thread and parses the reply, and route_guesses selects, filters and applies the guesses. Failure
 * at any stage shows up as an empty list, so labels simply stay as they were. The only state
 * shared between threads is a small block owned jointly by the waiting call and its worker.
 */
#include "speakers/speaker_names_llm.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace tq::speaker_names_llm {

namespace {

constexpr std::string_view kTag = "[speaker-names] ";

// The whole text must be a number: " 0.9 " gives 0.9, while "90%" gives nothing because characters
// are left over.
std::optional<double> parse_decimal(std::string_view s) {
  s = text::trim(s);
  // from_chars does not accept a leading plus sign.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A missing member, a non-string and a blank string all come back empty, so callers need only one
// check.
std::string trimmed_string_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return std::string(text::trim(it->get_ref<const std::string&>()));
}

// From the first "[" to the "]" that closes it, skipping brackets inside JSON strings.
std::optional<std::string_view> first_bracketed(std::string_view reply) {
  const size_t open = reply.find('[');
  if (open == std::string_view::npos) return std::nullopt;
  // Nested arrays raise the depth, so in [[1],[2]] the scan passes the inner brackets and stops at
  // the last one.
  int64_t depth = 0;
  bool in_string = false;
  for (size_t i = open; i < reply.size(); ++i) {
    const char c = reply[i];
    if (in_string) {
      // Skips the escaped character, so an escaped quote does not end the string and expose a
      // bracket inside it.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[') ++depth;
    else if (c == ']' && --depth == 0) return reply.substr(open, i - open + 1);
  }
  // The array never closed, as when the reply is cut off at the token limit; no partial array is
  // returned.
  return std::nullopt;
}

}  // namespace

bool is_unresolved_label(std::string_view label) { return speaker_id::is_numeric_speaker_label(label); }

// Built once on first use, so the reference stays valid for later calls. The element keys the
// prompt asks for (label, name, confidence, evidence) are the ones parse_guesses looks up, so
// change both together.
const std::string& system_prompt() {
  static const std::string prompt =
      "You identify the real names of speakers in a diarized meeting transcript.\n"
      "\n"
      "The transcript labels speakers as \"Speaker 1\", \"Speaker 2\", etc. Your job is to map a "
      "\"Speaker N\" label to a real person's name ONLY when the conversation gives explicit, "
      "unambiguous evidence of who that speaker is.\n"
      "\n"
      "Use these patterns, and be careful about DIRECTION (who the name refers to):\n"
      "- Roll call: a chair or clerk CALLS a name, and the NEXT, DIFFERENT speaker responds "
      "(\"present\" / \"here\" / \"yes\"). The name belongs to the RESPONDER (the next speaker), NOT "
      "to the caller.\n"
      "  Example: Speaker 1 says \"Maren Olbeck?\" and then Speaker 3 says \"Present.\" -> Speaker 3 "
      "is \"Maren Olbeck\".\n"
      "- Self-introduction: a speaker names themselves (\"This is Ilsabet.\", \"Ilsabet here.\", "
      "\"Hi, I'm Ilsabet.\"). The name belongs to THAT speaker.\n"
      "- Direct address: someone addresses a name and that named person then SPEAKS in response "
      "(\"Thank you, Ilsabet.\" / \"Ilsabet, go ahead.\" followed by Ilsabet speaking). The name "
      "belongs to the speaker who responds, NOT to the one who said the name.\n"
      "\n"
      "STRICT RULES:\n"
      "- Do NOT invent names. Only use names that actually appear in the transcript.\n"
      "- Do NOT guess from a name merely being mentioned in passing, referenced in the third "
      "person, or talked ABOUT without that person speaking.\n"
      "- If the evidence for a speaker is weak, ambiguous, or absent, LEAVE THAT SPEAKER OUT.\n"
      "- Map each real name to at most one speaker, and each speaker to at most one name.\n"
      "\n"
      "Respond with ONLY a JSON array, nothing else. Each element:\n"
      "{\"label\":\"Speaker 3\",\"name\":\"Maren Olbeck\",\"confidence\":0.0-1.0,\"evidence\":\"<short "
      "quote from the transcript>\"}\n"
      "The \"confidence\" is your certainty in [0,1]. The \"evidence\" is a short verbatim quote that "
      "justifies the mapping.\n"
      "If you are not confident about ANY speaker, return an empty array: []";
  return prompt;
}

// The labels to resolve are listed again after the transcript, which also contains lines of
// speakers already named. Those lines stay in because they can hold the evidence, such as a chair
// calling a name.
std::string build_user_prompt(const std::vector<InputLine>& lines, const std::vector<std::string>& labels) {
  std::string transcript;
  for (const auto& l : lines) {
    std::string_view t = text::trim(l.text);
    if (t.empty()) continue;
    transcript += l.label;
    transcript += ": ";
    transcript += t;
    transcript += '\n';
  }
  std::string out = "Diarized transcript:\n<transcript>\n";
  out += text::trim_end(transcript);
  out += "</transcript>\n\nMap ONLY these still-unidentified labels where the evidence is explicit: ";
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i) out += ", ";
    out += labels[i];
  }
  out += "\nReturn the JSON array now.";
  return out;
}

std::vector<InputLine> lines_from_segments(const std::vector<transcriber::Segment>& segments) {
  std::vector<InputLine> out;
  out.reserve(segments.size());
  for (const auto& s : segments) out.push_back({s.label, s.text});
  return out;
}

std::vector<NameGuess> infer_speaker_names(const std::vector<InputLine>& lines,
                                           const std::filesystem::path& model_path,
                                           const std::string& template_name, uint32_t max_ctx,
                                           const GenerateFn& generate, int64_t timeout_ms) {
  // Each unresolved label once, in order of first appearance.
  std::vector<std::string> labels;
  for (const auto& l : lines)
    if (is_unresolved_label(l.label) && std::find(labels.begin(), labels.end(), l.label) == labels.end())
      labels.push_back(l.label);
  if (labels.empty()) return {};
  if (!generate) {
    log(kTag, "llm inference failed (keeping labels): {}", "no language-model runner");
    return {};
  }

  // The runner waits for its process without a time-out; a run that never ends must not hold
  // up the recording's finalisation, so it runs aside and an overdue answer is dropped.
  struct Pending {
    // Guards reply and abandoned, through which the two threads settle whether the answer is still
    // wanted.
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<std::string>> reply;
    bool abandoned = false;
  };
  // Shared ownership and by-value captures let the worker outlive this call after a time-out;
  // capturing a parameter by reference would leave it dangling.
  auto pending = std::make_shared<Pending>();
  std::thread worker = spawn_named(
      "tarnquill-speaker-names",
      [pending, generate, model_path, template_name, user = build_user_prompt(lines, labels), max_ctx]() mutable {
        Result<std::string> r = Error("no reply");
        // A throwing runner ends this pass without hints, never the process.
        try {
          r = generate(model_path, template_name, system_prompt(), user, kMaxTokens, max_ctx);
        } catch (const std::exception& e) {
          r = make_error("runner threw: {}", e.what());
        } catch (...) {
          r = Error("runner threw a non-standard exception");
        }
        // The prompt is a whole transcript: not kept a moment longer than the run.
        std::string().swap(user);
        // The test and the store happen under one lock, so either the caller finds the reply or
        // the worker finds the run abandoned, with no gap between.
        std::lock_guard<std::mutex> lk(pending->mu);
        if (pending->abandoned) return;  // nobody waits: the late answer goes with this thread
        pending->reply.emplace(std::move(r));
        pending->cv.notify_all();
      });
  std::optional<Result<std::string>> reply;
  {
    std::unique_lock<std::mutex> lk(pending->mu);
    // The predicate covers a reply that arrives before the wait starts, spurious wake-ups, and a
    // reply stored just as time runs out. A negative timeout counts as zero, which only polls.
    if (pending->cv.wait_for(lk, std::chrono::milliseconds(std::max<int64_t>(timeout_ms, 0)),
                             [&] { return pending->reply.has_value(); }))
      reply = std::move(pending->reply);
    else
      pending->abandoned = true;
  }
  if (!reply) {
    // Destroying a thread that is still joinable would terminate the process, so it is detached
    // here and joined on the other path.
    worker.detach();
    log(kTag, "llm inference failed (keeping labels): {}",
        fmt::format("no answer within {} ms; run abandoned", timeout_ms));
    return {};
  }
  // The reply is already stored, so this waits only for the worker to finish its last steps.
  worker.join();
  if (!reply->ok()) {
    log(kTag, "llm inference failed (keeping labels): {}", reply->error().chain());
    return {};
  }
  return parse_guesses(reply->value());
}

// Text around the array is ignored, and a malformed element is skipped without losing the others.
// Label and name are both required; missing evidence is left empty here and turned down later by
// select_applicable.
std::vector<NameGuess> parse_guesses(std::string_view reply) {
  auto candidate = first_bracketed(reply);
  if (!candidate) return {};
  Json arr = json::parse_lenient(text::sanitize_utf8(*candidate));
  if (arr.is_discarded() || !arr.is_array()) return {};
  std::vector<NameGuess> out;
  for (const auto& el : arr) {
    if (!el.is_object()) continue;
    NameGuess g;
    g.label = trimmed_string_member(el, "label");
    g.name = trimmed_string_member(el, "name");
    if (g.label.empty() || g.name.empty()) continue;
    // A missing or unreadable confidence stays 0 and so falls below the floor: "0.85" as a string
    // counts as 0.85, "high" as 0.
    double conf = 0;
    if (auto it = el.find("confidence"); it != el.end()) {
      if (it->is_number()) conf = it->get<double>();
      else if (it->is_string()) conf = parse_decimal(it->get_ref<const std::string&>()).value_or(0.0);
    }
    g.confidence = static_cast<float>(conf);
    g.evidence = trimmed_string_member(el, "evidence");
    out.push_back(std::move(g));
  }
  return out;
}

std::vector<ApplicableGuess> select_applicable(const std::vector<NameGuess>& guesses,
                                               const std::set<std::string>& present_labels,
                                               const std::vector<std::string>& names_in_use) {
  // Names are compared trimmed and in lower case, so "maren" already in use blocks a guess of
  // "Maren ".
  std::set<std::string> taken;
  for (const auto& n : names_in_use) {
    std::string k = text::to_lower(text::trim(n));
    if (!k.empty()) taken.insert(std::move(k));
  }
  std::set<std::string> named;
  std::vector<ApplicableGuess> out;
  for (const auto& g : guesses) {
    // The negated comparison also turns away NaN, which a plain < test would let through.
    if (!(g.confidence >= kConfidenceFloor)) continue;
    if (text::trim(g.evidence).empty()) continue;
    if (!is_unresolved_label(g.label) || !present_labels.count(g.label) || named.count(g.label)) continue;
    std::string key = text::to_lower(text::trim(g.name));
    if (key.empty() || taken.count(key)) continue;
    // Claimed only after all the checks above, so a guess rejected here blocks neither its label
    // nor its name for a later one.
    named.insert(g.label);
    taken.insert(std::move(key));
    out.push_back({g.label, g.name});
  }
  return out;
}

// Decides from the quote alone: a phrase such as "this is" before the name, or "here" after it,
// marks a self-introduction. Everything else, roll calls included, counts as direct address.
speaker_id::HintSource guess_hint_source(std::string_view name, std::string_view evidence) {
  const std::string e = text::to_lower(evidence);
  const std::string n = text::to_lower(text::trim(name));
  std::vector<std::string> candidates{n};
  // Speakers often give only a first name: for "Maren Olbeck", the quote "This is Maren." matches
  // through "maren".
  if (std::string w = text::first_word(n); w != n) candidates.push_back(std::move(w));
  for (const auto& c : candidates) {
    // An empty candidate would reduce the phrases to bare text such as " here" and match unrelated
    // quotes.
    if (c.empty()) continue;
    for (const auto& phrase : {"i'm " + c, "i am " + c, "this is " + c, "my name is " + c, c + " here"})
      if (e.find(phrase) != std::string::npos) return speaker_id::HintSource::SelfIntroduction;
  }
  return speaker_id::HintSource::DirectAddress;
}

std::vector<speaker_id::NameHint> route_guesses(std::vector<transcriber::Segment>& segments,
                                                const std::vector<NameGuess>& guesses, bool bind) {
  std::vector<std::string> in_use;
  // Numbered labels are the ones that may be named; other labels count as names in use, except
  // track labels, which name no person.
  std::set<std::string> present;
  for (const auto& s : segments) {
    if (is_unresolved_label(s.label)) {
      present.insert(s.label);
    } else if (!transcriber::is_track_label(s.label) &&
               std::find(in_use.begin(), in_use.end(), s.label) == in_use.end()) {
      in_use.push_back(s.label);
    }
  }
  std::vector<speaker_id::NameHint> hints;
  // The selection holds its own copies of labels and names, so relabelling segments inside the
  // loop does not disturb it.
  for (const auto& a : select_applicable(guesses, present, in_use)) {
    // From here on only the cleaned spelling is used for output; a.name is kept for finding the
    // guess again.
    auto clean = speaker_id::sanitize_name(a.name);
    if (!clean) {
      log(kTag, "REJECTED implausible name {} for {} (plausibility gate)", text::debug_quote(a.name), a.label);
      continue;
    }
    if (speaker_id::contains_interjection(*clean)) {
      log(kTag, "REJECTED interjection-as-name {} for {} (stoplist)", text::debug_quote(*clean), a.label);
      continue;
    }
    if (bind) {
      log(kTag, "bound {} -> {} (from spoken context)", a.label, text::debug_quote(*clean));
      for (auto& s : segments)
        if (s.label == a.label) s.label = *clean;
      continue;
    }
    std::string evidence;
    // The selection carries no evidence, so it is looked up by label and by the name as the model
    // wrote it; the cleaned name might not match.
    for (const auto& g : guesses)
      if (g.label == a.label && g.name == a.name) {
        evidence = g.evidence;
        break;
      }
    const auto source = guess_hint_source(*clean, evidence);
    log(kTag, "HINT {} -> {} ({}; bind off \u2014 transcript labels untouched)", a.label,
        text::debug_quote(*clean), speaker_id::to_string(source));
    hints.push_back({a.label, *clean, 1, source});
  }
  return hints;
}

}  // namespace tq::speaker_names_llm
