// Voiceprint profiles, per-meeting speaker suggestions, name hints and confirmations, and the
// start-up pass that carries confirmed names into stored notes.
#include "core/db.hpp"
#include "core/db_internal.hpp"
#include "core/speaker_mapping_types.hpp"

namespace tq::db {

using detail::execute;
using detail::Param;
using detail::query;
using detail::Row;

// The `profile_id` key is present in both cases: a suggestion without a profile gets null, so a
// reader can rely on finding the key.
Json StoredSuggestion::to_json() const {
  Json j = Json::object();
  j["meeting_id"] = meeting_id;
  j["speaker"] = speaker;
  j["name"] = name;
  j["support"] = support;
  j["created_at"] = created_at;
  j["confidence"] = json::from_f32(confidence);
  j["source"] = source;
  j["auto_applied"] = auto_applied;
  j["profile_id"] = profile_id ? Json(*profile_id) : Json(nullptr);
  return j;
}

// Lists profiles with the latest update first. The callback reads columns by position, so a change
// to the SELECT list must be matched in the indexes below. The first column that fails to read
// ends the callback with its error.
Result<std::vector<SpeakerProfile>> Db::list_speaker_profiles() {
  return query<SpeakerProfile>(
      conn_,
      "SELECT id, name, embedding, embedder_tag, segment_count, meeting_count, created_at, updated_at\n"
      "FROM speaker_profiles ORDER BY updated_at DESC",
      {}, [](const Row& r) -> Result<SpeakerProfile> {
        SpeakerProfile p;
        TQ_TRY_ASSIGN(p.id, r.text(0));
        TQ_TRY_ASSIGN(p.name, r.text(1));
        TQ_TRY_ASSIGN(auto bytes, r.blob(2));
        // The blob is what encode_embedding produced in upsert_speaker_profile. The two functions
        // form a pair, so a change to the stored format has to be made on both sides.
        p.embedding = decode_embedding(bytes.data(), bytes.size());
        TQ_TRY_ASSIGN(p.embedder_tag, r.text(3));
        TQ_TRY_ASSIGN(p.segment_count, r.int64(4));
        TQ_TRY_ASSIGN(p.meeting_count, r.int64(5));
        TQ_TRY_ASSIGN(p.created_at, r.int64(6));
        TQ_TRY_ASSIGN(p.updated_at, r.int64(7));
        return p;
      });
}

// Inserts the profile or, when the id is already there, overwrites that row. created_at is left
// out of the update list, so a row keeps the creation time of its first insert: saving a profile
// with created_at 900 over a row that holds 500 leaves 500.
Status Db::upsert_speaker_profile(const SpeakerProfile& p) {
  std::vector<uint8_t> blob = encode_embedding(p.embedding);
  TQ_TRY(execute(conn_,
                 "INSERT INTO speaker_profiles\n"
                 "(id, name, embedding, embedder_tag, segment_count, meeting_count, created_at, updated_at)\n"
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)\n"
                 "ON CONFLICT(id) DO UPDATE SET\n"
                 "name = excluded.name,\n"
                 "embedding = excluded.embedding,\n"
                 "embedder_tag = excluded.embedder_tag,\n"
                 "segment_count = excluded.segment_count,\n"
                 "meeting_count = excluded.meeting_count,\n"
                 "updated_at = excluded.updated_at",
                 {p.id, p.name, Param::blob(blob), p.embedder_tag, p.segment_count, p.meeting_count, p.created_at,
                  p.updated_at}));
  return ok();
}

// The count of affected rows tells whether the id exists: 1 gives true, 0 gives false. SQLite
// counts a matched row even when the new name equals the old one, so true does not mean that the
// name differed.
Result<bool> Db::rename_speaker_profile(std::string_view id, std::string_view name, int64_t updated_at) {
  TQ_TRY_ASSIGN(int64_t changed,
                execute(conn_, "UPDATE speaker_profiles SET name = ?2, updated_at = ?3 WHERE id = ?1",
                        {id, name, updated_at}));
  return changed > 0;
}

// An id without a row is no error: the DELETE matches nothing and the call still succeeds.
Status Db::delete_speaker_profile(std::string_view id) {
  TQ_TRY(execute(conn_, "DELETE FROM speaker_profiles WHERE id = ?1", {id}));
  return ok();
}

// Replaces the meeting's whole set. The old rows go first, so a speaker missing from the new list
// loses its suggestion, and an empty list just clears the meeting. Rows are filed under the
// meeting_id argument; the one inside each element is not read.
Status Db::set_speaker_suggestions(std::string_view meeting_id, const std::vector<StoredSuggestion>& list) {
  TQ_TRY(execute(conn_, "DELETE FROM speaker_suggestions WHERE meeting_id = ?1", {meeting_id}));
  for (const auto& s : list) {
    // A plain INSERT, unlike the one for name hints: a row that breaks a uniqueness rule of the
    // table fails the call instead of replacing the earlier row.
    TQ_TRY(execute(conn_,
                   "INSERT INTO speaker_suggestions\n"
                   "(meeting_id, speaker, name, support, created_at,\n"
                   "confidence, source, auto_applied, profile_id)\n"
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                   {meeting_id, s.speaker, s.name, s.support, s.created_at, static_cast<double>(s.confidence),
                    s.source, s.auto_applied, Param::opt(s.profile_id)}));
  }
  return ok();
}

Result<std::vector<StoredSuggestion>> Db::speaker_suggestions_for(std::string_view meeting_id) {
  return query<StoredSuggestion>(conn_,
                                 "SELECT meeting_id, speaker, name, support, created_at,\n"
                                 "confidence, source, auto_applied, profile_id\n"
                                 "FROM speaker_suggestions WHERE meeting_id = ?1 ORDER BY speaker ASC",
                                 {meeting_id}, [](const Row& r) -> Result<StoredSuggestion> {
                                   StoredSuggestion s;
                                   TQ_TRY_ASSIGN(s.meeting_id, r.text(0));
                                   TQ_TRY_ASSIGN(s.speaker, r.text(1));
                                   TQ_TRY_ASSIGN(s.name, r.text(2));
                                   TQ_TRY_ASSIGN(s.support, r.int64(3));
                                   TQ_TRY_ASSIGN(s.created_at, r.int64(4));
                                   // SQLite holds reals as 64-bit doubles. Widening a float to
                                   // double is exact, so narrowing it here gives back the stored
                                   // value: 0.9f is written as about 0.899999976 and reads as 0.9f
                                   // again.
                                   TQ_TRY_ASSIGN(double c, r.real(5));
                                   s.confidence = static_cast<float>(c);
                                   TQ_TRY_ASSIGN(s.source, r.text(6));
                                   TQ_TRY_ASSIGN(s.auto_applied, r.boolean(7));
                                   // A NULL column becomes nullopt, the counterpart of Param::opt
                                   // on the way in; to_json then shows it as null.
                                   TQ_TRY_ASSIGN(s.profile_id, r.opt_text(8));
                                   return s;
                                 });
}

// Removes what is stored for one speaker label and keeps the meeting's other suggestions. Having
// nothing to remove still counts as success.
Status Db::delete_speaker_suggestion(std::string_view meeting_id, std::string_view speaker) {
  TQ_TRY(execute(conn_, "DELETE FROM speaker_suggestions WHERE meeting_id = ?1 AND speaker = ?2",
                 {meeting_id, speaker}));
  return ok();
}

// The same delete-then-insert replacement as in set_speaker_suggestions: an empty list clears the
// meeting, and the argument, not h.meeting_id, decides where the rows go.
Status Db::set_speaker_name_hints(std::string_view meeting_id, const std::vector<StoredNameHint>& list) {
  TQ_TRY(execute(conn_, "DELETE FROM speaker_name_hints WHERE meeting_id = ?1", {meeting_id}));
  for (const auto& h : list) {
    // OR REPLACE lets the list hold entries that collide on a unique key of the table: the later
    // one wins and the call goes on.
    TQ_TRY(execute(conn_,
                   "INSERT OR REPLACE INTO speaker_name_hints\n"
                   "(meeting_id, speaker, name, source, support, created_at)\n"
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                   {meeting_id, h.speaker, h.name, h.source, h.support, h.created_at}));
  }
  return ok();
}

// Groups hints by speaker, best supported first, with the name breaking ties so that insertion
// order plays no part. For one speaker, name B with support 2, A with 2 and C with 5 come out as
// C, A, B.
Result<std::vector<StoredNameHint>> Db::speaker_name_hints_for(std::string_view meeting_id) {
  return query<StoredNameHint>(conn_,
                               "SELECT meeting_id, speaker, name, source, support, created_at\n"
                               "FROM speaker_name_hints WHERE meeting_id = ?1\n"
                               "ORDER BY speaker ASC, support DESC, name ASC",
                               {meeting_id}, [](const Row& r) -> Result<StoredNameHint> {
                                 StoredNameHint h;
                                 TQ_TRY_ASSIGN(h.meeting_id, r.text(0));
                                 TQ_TRY_ASSIGN(h.speaker, r.text(1));
                                 TQ_TRY_ASSIGN(h.name, r.text(2));
                                 TQ_TRY_ASSIGN(h.source, r.text(3));
                                 TQ_TRY_ASSIGN(h.support, r.int64(4));
                                 TQ_TRY_ASSIGN(h.created_at, r.int64(5));
                                 return h;
                               });
}

// On a key clash the old row is dropped and a new one stored, so created_at changes too, unlike in
// upsert_speaker_profile. Confirming again can therefore move the entry to a later place in
// speaker_confirmations_for.
Status Db::set_speaker_confirmation(const SpeakerConfirmation& c) {
  TQ_TRY(execute(conn_,
                 "INSERT OR REPLACE INTO speaker_confirmations (meeting_id, speaker, name, created_at)\n"
                 "VALUES (?1, ?2, ?3, ?4)",
                 {c.meeting_id, c.speaker, c.name, c.created_at}));
  return ok();
}

// Oldest confirmation first, with the speaker label breaking ties. backfill_notes_speaker_labels
// hands the mappings on in this same order.
Result<std::vector<SpeakerConfirmation>> Db::speaker_confirmations_for(std::string_view meeting_id) {
  return query<SpeakerConfirmation>(conn_,
                                    "SELECT meeting_id, speaker, name, created_at\n"
                                    "FROM speaker_confirmations WHERE meeting_id = ?1\n"
                                    "ORDER BY created_at ASC, speaker ASC",
                                    {meeting_id}, [](const Row& r) -> Result<SpeakerConfirmation> {
                                      SpeakerConfirmation c;
                                      TQ_TRY_ASSIGN(c.meeting_id, r.text(0));
                                      TQ_TRY_ASSIGN(c.speaker, r.text(1));
                                      TQ_TRY_ASSIGN(c.name, r.text(2));
                                      TQ_TRY_ASSIGN(c.created_at, r.int64(3));
                                      return c;
                                    });
}

// Turns each meeting's confirmations into mappings, runs both note texts through relabel_notes and
// saves the meeting if either text came out different. The answer counts saved meetings: with 10
// meetings, 4 of them confirmed and 3 of those changed, it is 3.
Result<int64_t> Db::backfill_notes_speaker_labels() {
  TQ_TRY_ASSIGN(auto meetings, list());
  int64_t changed = 0;
  for (auto& m : meetings) {
    TQ_TRY_ASSIGN(auto confirmations, speaker_confirmations_for(m.id));
    if (confirmations.empty()) continue;
    std::vector<fusion::SpeakerMapping> mappings;
    mappings.reserve(confirmations.size());
    for (const auto& c : confirmations)
      mappings.push_back({c.speaker, c.name, "user-confirmed (notes backfill)", 1.0f});
    std::string raw = fusion::relabel_notes(m.raw_notes, mappings);
    std::string enhanced = fusion::relabel_notes(m.enhanced_notes, mappings);
    // Comparing first keeps the pass cheap to repeat: a meeting whose notes come back unchanged is
    // neither written nor counted.
    if (raw == m.raw_notes && enhanced == m.enhanced_notes) continue;
    // upsert takes the whole meeting, so the new texts go into the record that list() loaded and
    // its other fields are passed back as they were read.
    m.raw_notes = std::move(raw);
    m.enhanced_notes = std::move(enhanced);
    TQ_TRY(upsert(m));
    ++changed;
  }
  return changed;
}

}  // namespace tq::db
