// The receipt commands: a receipt's words rendered for copying, and (with the meeting's
// stored segments and audio) its context, clip and export. The database is held only for
// the store reads; decoding runs on the blocking pool, and no lock is held while the save
// dialog is open.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

#include "app/commands.hpp"
#include "app/lib.hpp"
#include "app/shell_gtk.hpp"
#include "notes/receipts.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/random.hpp"

namespace tq::commands {

namespace {

namespace stdfs = std::filesystem;

// Parses the document only to see whether it can be parsed, and drops the result. The handlers
// parse the same JSON again and take value() without checking, so this has to have passed first.
Status check_doc(const Json& j) {
  auto d = receipts::ReceiptDoc::from_json(j);
  if (!d.ok()) return std::move(d).error();
  return ok();
}

// An empty optional means the meeting has no audio row, which is not an error here. The database
// lock ends with this function, before decoding starts.
Result<std::optional<db::MeetingAudio>> audio_row(app::AppState& state, const std::string& id) {
  auto db = state.db.lock();
  return db->meeting_audio_for(id);
}

// The clip, cut on the blocking pool; every failure is already a "code|message" text.
Result<receipts::Clip> cut_clip(app::App& app, const std::optional<db::MeetingAudio>& audio, int64_t start,
                                int64_t end) {
  return app.runtime().block_on([&audio, start, end]() -> Result<receipts::Clip> {
    try {
      return receipts::build_clip_wav(audio, start, end);
    } catch (const std::exception& e) {
      // Exceptions are put into the same "code|message" form as the other clip failures, so
      // callers can pass the text on unchanged.
      return Error(std::string("clip-decode|") + e.what());
    }
  });
}

// Reads segments and audio row under one lock, then measures the audio files after letting the
// database go. Missing audio is no failure: the segments are still returned.
Result<Json> context(app::AppState& state, const std::string& id) {
  receipts::ReceiptContext ctx;
  std::optional<db::MeetingAudio> audio;
  {
    auto db = state.db.lock();
    TQ_TRY_ASSIGN(ctx.segments, db->meeting_segments_for(id));
    TQ_TRY_ASSIGN(audio, db->meeting_audio_for(id));
  }
  if (audio) {
    auto paths = receipts::existing_paths(*audio);
    if (auto ms = receipts::audio_duration_ms(paths.mic, paths.sys)) ctx.audio_duration_ms = static_cast<uint64_t>(*ms);
  }
  // Audio counts as available only when a duration could be measured. A database row whose files
  // yield no duration is reported as unavailable.
  ctx.audio_available = ctx.audio_duration_ms.has_value();
  return ctx.to_json();
}

Outcome render_clip(Ctx& c, const Args& a) {
  auto audio = audio_row(c.state, a.text("meetingId"));
  if (!audio.ok()) return Outcome::reject(audio.error().message());
  auto clip = cut_clip(c.app, audio.value(), a.integer("startMs"), a.integer("endMs"));
  if (!clip.ok()) return Outcome::reject(clip.error().message());
  // The bounds sent back are the ones the clip carries, not the ones that were asked for.
  receipts::ClipRender r{base64::encode(clip->wav), clip->start_ms, clip->end_ms};
  return Outcome::resolve(r.to_json());
}

Status write_all(const stdfs::path& p, std::string_view data) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return make_error("could not create {}: {}", p.string(), std::strerror(errno));
  bool ok_write = fs::write_all_fd(fd, data);
  // close may overwrite errno, so the write's error is kept before it is called.
  int err = errno;
  // Some file systems report a delayed write error only at close, so its result counts as much as
  // the write's.
  bool ok_close = ::close(fd) == 0;
  if (!ok_write || !ok_close) return make_error("could not write {}: {}", p.string(), std::strerror(ok_write ? errno : err));
  return ok();
}

// The page goes to a sibling first and is renamed over the chosen path, so a failed write
// never leaves a partial receipt there.
Status write_receipt(const stdfs::path& chosen, std::string_view html) {
  stdfs::path tmp = chosen;
  // The sibling stays in the chosen folder, so the rename does not cross file systems and replaces
  // the target in one step. For example, receipt.html is first written as receipt.html.tmp.
  tmp.replace_extension("html.tmp");
  Status st = write_all(tmp, html);
  if (st.ok() && std::rename(tmp.c_str(), chosen.c_str()) != 0)
    st = make_error("could not rename {} to {}: {}", tmp.string(), chosen.string(), std::strerror(errno));
  if (!st.ok()) {
    // A failed clean-up is ignored here, so the caller gets the error that stopped the write or
    // the rename.
    std::error_code ec;
    stdfs::remove(tmp, ec);
  }
  return st;
}

// The clip is cut before the dialog opens, so a decoding failure is reported without first asking
// the user for a path.
Outcome export_receipt(Ctx& c, const Args& a) {
  auto doc = receipts::ReceiptDoc::from_json(a.json("doc")).value();
  std::optional<std::string> clip;
  if (a.boolean("includeAudio")) {
    auto audio = audio_row(c.state, a.text("meetingId"));
    if (!audio.ok()) return Outcome::reject(audio.error().message());
    // The bounds are optional arguments, and one that is left out counts as 0.
    auto cut = cut_clip(c.app, audio.value(), a.opt_integer("clipStartMs").value_or(0),
                        a.opt_integer("clipEndMs").value_or(0));
    if (!cut.ok()) return Outcome::reject(cut.error().message());
    clip = std::move(cut).value().wav;
  }

  const auto& dialog = c.state.services->save_dialog;
  if (!dialog)
    return Outcome::reject(std::string("write-failed|") +
                           "no save dialog can be shown: the app is serving on loopback without a window");
  shell_ports::SaveRequest req{receipts::safe_filename(a.text("suggestedFilename")), "Receipt", {"html"},
                               app::shell_gtk::downloads_dir()};
  // A dialog that goes away without answering breaks the promise: that is the channel error.
  auto answer = std::make_shared<std::promise<std::optional<stdfs::path>>>();
  // The future must be taken before the dialog is asked, because this function gives up its hold
  // on the promise right after.
  auto chosen = answer->get_future();
  // The callback may deliver one answer only; a second set_value on the same promise would throw.
  dialog->ask(req, [answer](std::optional<stdfs::path> p) { answer->set_value(std::move(p)); });
  // From here only the callback's copies keep the promise alive. If this reference stayed,
  // dropping the callback unanswered would not break the promise, and the get below would wait
  // forever.
  answer.reset();
  std::optional<stdfs::path> path;
  try {
    // Blocks this command until the user answers. A broken promise arrives as an exception and
    // turns into a rejection.
    path = chosen.get();
  } catch (const std::exception& e) {
    return Outcome::reject(std::string("write-failed|") + e.what());
  }
  // Closing the dialog without a choice is a normal outcome: it resolves as "canceled", and
  // nothing is written.
  if (!path || path->empty()) return Outcome::resolve(receipts::ReceiptExportResult{"canceled", std::nullopt}.to_json());

  // Without includeAudio the clip is still empty here, and the page is rendered with no audio
  // passed in.
  Status st = write_receipt(*path, receipts::render_receipt_html(doc, clip));
  if (!st.ok()) {
    log("[receipt] ", "write failed: {}", st.error().chain());
    return Outcome::reject("write-failed|" + st.error().chain());
  }
  return Outcome::resolve(receipts::ReceiptExportResult{"saved", path->string()}.to_json());
}

}  // namespace

void register_receipts(Registry& r) {
  // Works on the document alone, without database or audio, so the caller has to say through
  // hasAudio whether there is a recording.
  r.add({"receipt_text", Mode::sync, {record("doc", check_doc), boolean("hasAudio")}, [](Ctx&, const Args& a) {
           auto doc = receipts::ReceiptDoc::from_json(a.json("doc")).value();
           return Outcome::resolve(receipts::render_receipt_text(doc, a.boolean("hasAudio")));
         }});
  r.add({"get_receipt_context", Mode::async, {text("meetingId")},
         [](Ctx& c, const Args& a) { return from(context(c.state, a.text("meetingId"))); }});
  r.add({"render_receipt_clip", Mode::async, {text("meetingId"), integer("startMs"), integer("endMs")}, render_clip});
  r.add({"export_receipt",
         Mode::async,
         {text("meetingId"), record("doc", check_doc), boolean("includeAudio"), opt_integer("clipStartMs"),
          opt_integer("clipEndMs"), text("suggestedFilename")},
         export_receipt});
}

}  // namespace tq::commands
