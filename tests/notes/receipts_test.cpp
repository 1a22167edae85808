/*
 * Covers receipts from stored audio to finished document. Small helpers write WAV tracks with
 * known sample values into a temporary directory, build_clip_wav cuts and mixes them, and the
 * resulting samples are compared with values computed here. Separate tests hold the HTML and text
 * renderings to exact strings, check file names and JSON key order, and store staged segments in a
 * real database. Audio errors are compared as whole messages, including the code before the "|".
 */
#include "notes/receipts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "support/temp_dir.hpp"
#include "support/wav_bytes.hpp"
#include "util/random.hpp"

namespace tq::receipts {
namespace {

using testing::TempDir;

// The last field, context_after, holds only whitespace, so the expected outputs also show that a
// blank context leaves no empty block behind. Markup characters and line feeds sit in several
// fields to exercise escaping and <br>.
ReceiptDoc doc() {
  return {"Q3 <plan> & more", "Mar 5, 2025 · 00:12:03", "Dana \"D\" Lee", "It's 5 < 6\nand & so", "Context",
          "before\nline", "  \n"};
}

TEST(ReceiptHtml, GoldenWithAndWithoutClip) {
  const std::string head =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width, initial-scale=1\"><title>Q3 &lt;plan&gt; &amp; more receipt</title><style>"
      "body{font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',sans-serif;max-width:640px;margin:2.5rem auto;"
      "padding:0 1.25rem;color:#1c1c1c;line-height:1.55}h1{font-size:1.15rem;margin:0 0 .25rem}h2{font-size:.8rem;"
      "text-transform:uppercase;letter-spacing:.06em;color:#777;margin:1.75rem 0 .5rem}.when{color:#555;"
      "font-size:.85rem;margin:0 0 1.5rem}blockquote{margin:0;padding:1rem 1.25rem;border-left:3px solid #6b8f71;"
      "background:#f6f8f6;border-radius:0 8px 8px 0;font-size:1.02rem}.speaker{font-weight:600;margin:0 0 .35rem;"
      "font-size:.9rem}.ctx{color:#555;font-size:.85rem;white-space:normal;margin:.4rem 0}.noaudio{color:#777;"
      "font-size:.85rem;font-style:italic}audio{width:100%}footer{margin-top:2.5rem;padding-top:.75rem;"
      "border-top:1px solid #e2e2e2;color:#999;font-size:.75rem}@media print{audio{display:none}}</style></head>"
      "<body><h1>Q3 &lt;plan&gt; &amp; more</h1><p class=\"when\">Mar 5, 2025 · 00:12:03</p><p class=\"speaker\">"
      "Dana &quot;D&quot; Lee</p><blockquote>It's 5 &lt; 6<br>and &amp; so</blockquote><section class=\"audio\">";
  const std::string tail =
      "</section><section><h2>Context</h2><div class=\"ctx\">before<br>line</div></section><footer>Created "
      "on-device with Tarnquill. This is a personal record made by the user; speaker labels are "
      "user-editable.</footer></body></html>\n";
  // The clip bytes are embedded as base64 in the page itself: "abc" becomes "YWJj". Without a clip
  // a sentence takes the place of both the heading and the player, and the rest of the page stays
  // the same.
  EXPECT_EQ(render_receipt_html(doc(), std::string("abc")),
            head + "<h2>Audio clip</h2><audio controls preload=\"metadata\" src=\"data:audio/wav;base64,YWJj\">"
                   "</audio>" + tail);
  EXPECT_EQ(render_receipt_html(doc(), std::nullopt),
            head + "<p class=\"noaudio\">No audio clip is included in this receipt.</p>" + tail);

  // The HTML differs from the text form here: the text drops the Context label when both contexts
  // are blank, as the "none" rows of the next test show.
  ReceiptDoc blank = doc();
  blank.context_before = " ";
  EXPECT_NE(render_receipt_html(blank, std::nullopt).find("<section><h2>Context</h2></section>"), std::string::npos)
      << "the context section stays with its label when both contexts are blank";
}

TEST(ReceiptText, Table) {
  // Plain text carries the characters as they are, with no escaping.
  const std::string top = "Q3 <plan> & more\nMar 5, 2025 · 00:12:03\n\nDana \"D\" Lee:\nIt's 5 < 6\nand & so\n";
  const std::string footer =
      "\nCreated on-device with Tarnquill. This is a personal record made by the user; speaker labels are "
      "user-editable.\n";
  ReceiptDoc both = doc();
  // The surrounding spaces must survive: trimming decides whether a context is blank but does not
  // alter what is printed.
  both.context_after = " after ";
  ReceiptDoc none = doc();
  none.context_before = "\t";
  struct Case {
    ReceiptDoc d;
    bool audio;
    std::string want;
  };
  const Case cases[] = {
      {doc(), true, top + "\nContext\nbefore\nline\n" + footer},
      {both, true, top + "\nContext\nbefore\nline\n after \n" + footer},
      {none, true, top + footer},
      {none, false, top + "\nNo audio clip is included in this receipt.\n" + footer},
  };
  for (const Case& c : cases) EXPECT_EQ(render_receipt_text(c.d, c.audio), c.want);
}

TEST(SafeFilename, Table) {
  // The non-breaking space counts as blank, so a name made only of such characters falls back to
  // the default. An existing .html ending is recognised in any case and kept, whereas .htm is not
  // accepted and gets .html added.
  const std::pair<const char*, const char*> cases[] = {
      {"", "Receipt.html"},
      {" \t\u00a0", "Receipt.html"},
      {"a/b:c\\d", "a-b-c-d.html"},
      {"  Standup quote ", "Standup quote.html"},
      {"Quote.HTML", "Quote.HTML"},
      {"Quote.htm", "Quote.htm.html"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(safe_filename(in), want) << in;
  // The explicit length 3 is needed, because building the string from the bare literal would stop
  // at the NUL and test just "a".
  EXPECT_EQ(safe_filename(std::string("a\0b", 3)), "a-b.html");
}

TEST(ReceiptRecords, SerialiseInKeyOrder) {
  // Only the segments are set, so the expected JSON also pins the defaults: no audio, and a null
  // duration that is written rather than left out.
  ReceiptContext ctx;
  ctx.segments = {{"m", 0, 10, 20, "You", "hi"}};
  EXPECT_EQ(ctx.to_json().dump(),
            R"({"segments":[{"meeting_id":"m","idx":0,"start_ms":10,"end_ms":20,"speaker":"You","text":"hi"}],)"
            R"("audio_available":false,"audio_duration_ms":null})");
  // The extra parentheses keep the preprocessor from splitting the macro arguments at the commas
  // inside the braces.
  EXPECT_EQ((ClipRender{"QQ==", 1, 2}).to_json().dump(), R"({"wav_base64":"QQ==","start_ms":1,"end_ms":2})");
  EXPECT_EQ((ReceiptExportResult{"canceled", std::nullopt}).to_json().dump(), R"({"status":"canceled","path":null})");
  auto back = ReceiptDoc::from_json(doc().to_json());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, doc());
  // A missing key has to be an error; a silent empty default would pass for a context that was
  // left blank on purpose.
  Json missing = doc().to_json();
  missing.erase("context_after");
  EXPECT_FALSE(ReceiptDoc::from_json(missing).ok());
}

// The 16-bit samples of a clip WAV.
std::vector<int16_t> pcm_of(const std::string& wav) {
  std::vector<int16_t> out;
  // Samples start after the 44-byte header, low byte first. Going through uint8_t prevents sign
  // extension: bytes ff 3f give 0x3fff = 16383, but a low byte read as signed -1 would set all the
  // upper bits.
  for (size_t i = 44; i + 1 < wav.size(); i += 2)
    out.push_back(static_cast<int16_t>(static_cast<uint8_t>(wav[i]) | (static_cast<uint8_t>(wav[i + 1]) << 8)));
  return out;
}

int16_t expected_sample(float v) {
  // Clamps first, then cuts toward zero: 0.5 gives 16383.5 and so 16383, and -0.5 gives -16383.
  // Don't pass NaN, which std::clamp lets through to a cast with no defined result.
  return static_cast<int16_t>(std::trunc(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
}

TEST(ClipWav, ConvertsAndUsesTheCanonicalHeader) {
  const std::vector<float> in = {0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 1.5f, -7.0f, 0.99999f, 1e-5f, NAN};
  const std::string wav = clip_wav_bytes(in);
  EXPECT_EQ(wav.size(), 44u + 2 * in.size());
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(36, 4), "data");
  // Written as literals so that the conversion is checked independently of expected_sample.
  // 0.99999 scales to about 32766.67 and is cut to 32766, 1e-5 falls to 0, and NaN must become
  // silence. Full scale is symmetric, so -1.0 gives -32767 and not -32768.
  EXPECT_EQ(pcm_of(wav), (std::vector<int16_t>{0, 16383, -16383, 32767, -32767, 32767, -32767, 32766, 0, 0}));
}

// Only names the two paths; no track exists until a test writes it, yet record() refers to both.
// The directory must stay the first member, since mic and sys are initialised from it in
// declaration order.
struct Tracks {
  TempDir dir;
  std::filesystem::path mic = dir / "rec-mic.wav", sys = dir / "sys-sys.wav";
  db::MeetingAudio record() const { return {"m", mic.string(), sys.string(), 0}; }
};

// A 16-bit track of `ms` milliseconds holding one value; `declared` 0 leaves the header unfinished.
void write_int_track(const std::filesystem::path& p, int64_t ms, int16_t value, int64_t declared = -1) {
  // At 16,000 Hz there are 16 samples to a millisecond, so 1,000 ms become 16,000 samples.
  testing::write_bytes(p, testing::canonical_wav(std::vector<int16_t>(static_cast<size_t>(ms * 16), value), declared));
}
// A float track whose sample i is (i % 1000) / 4000.
void write_float_track(const std::filesystem::path& p, int64_t ms) {
  std::vector<float> v(static_cast<size_t>(ms * 16));
  // The ramp stays below 0.25, so its sum with a constant 0.25 microphone stays under 0.5 and is
  // not clamped. Each value also shows which position within a 1,000-sample period was read.
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i % 1000) / 4000.0f;
  // Format tag 3 is IEEE float: one channel, 16,000 Hz, 32 bits. Paired with a 16-bit microphone
  // track, it makes the clip mix two encodings.
  testing::write_bytes(p, testing::wav_bytes({3, 1, 16000, 32}, testing::f32le(v)));
}

TEST(BuildClip, SpansMixesAndBounds) {
  Tracks t;
  write_int_track(t.mic, 120'000, 8192);  // 0.25
  write_float_track(t.sys, 120'000);

  // The bounds are given in reverse. They are swapped to 10,000..90,000 and then capped at 60 s,
  // which gives 10,000..70,000 and 60,000 * 32 + 44 = 1,920,044 bytes.
  auto c = build_clip_wav(t.record(), 90'000, 10'000);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->start_ms, 10'000);
  EXPECT_EQ(c->end_ms, 70'000);
  EXPECT_EQ(c->wav.size(), 1'920'044u);
  const auto pcm = pcm_of(c->wav);
  for (size_t i : {size_t{0}, size_t{1}, size_t{999}, size_t{123'457}, pcm.size() - 1}) {
    // Clip sample 0 is track sample 10,000 ms * 16 = 160,000. For i = 123,457 the source is
    // 283,457, so the ramp adds 457 / 4000 to the microphone's 0.25.
    const size_t src = 160'000 + i;
    EXPECT_EQ(pcm[i], expected_sample(0.25f + static_cast<float>(src % 1000) / 4000.0f)) << i;
  }

  struct Case {
    const char* what;
    int64_t start, end;
    int64_t want_start, want_end;  // -1: fails with the empty-moment error
  };
  // Bounds are limited to the 120,000 ms recording before the span is judged, so two bounds past
  // the end collapse to nothing and fail like an empty span.
  const Case cases[] = {
      {"both bounds past the end", 130'000, 125'000, -1, -1},
      {"negative start", -5'000, 2'000, 0, 2'000},
      {"end past the recording", 100'000, 999'999, 100'000, 120'000},
      {"empty span", 5'000, 5'000, -1, -1},
  };
  for (const Case& k : cases) {
    auto r = build_clip_wav(t.record(), k.start, k.end);
    if (k.want_start < 0) {
      ASSERT_FALSE(r.ok()) << k.what;
      EXPECT_EQ(r.error().message(), "no-audio|the selected moment has no recorded audio") << k.what;
    } else {
      ASSERT_TRUE(r.ok()) << k.what << ": " << r.error().message();
      EXPECT_EQ(r->start_ms, k.want_start) << k.what;
      EXPECT_EQ(r->end_ms, k.want_end) << k.what;
      // One millisecond is 16 samples of 2 bytes, hence 32: the span 0..2,000 gives 64,044 bytes.
      EXPECT_EQ(r->wav.size(), 44u + static_cast<size_t>(k.want_end - k.want_start) * 32) << k.what;
    }
  }
}

TEST(BuildClip, MissingShortAndGrowingTracks) {
  {  // Only the system track is left: the clip is that track alone.
    Tracks t;
    write_int_track(t.sys, 3'000, -16384);
    auto c = build_clip_wav(t.record(), 0, 1'000);
    ASSERT_TRUE(c.ok());
    // -16384 reads as -0.5 and is written back as -16383, because reading divides by 32768 and
    // writing multiplies by 32767.
    EXPECT_EQ(pcm_of(c->wav), std::vector<int16_t>(16'000, expected_sample(-0.5f)));
  }
  {  // A short microphone leaves the system track alone after its end; the sum is clamped.
    Tracks t;
    write_int_track(t.mic, 1'000, 26214, /*declared=*/0);  // 0.8, header never finished
    write_int_track(t.sys, 3'000, 16384);                  // 0.5
    auto c = build_clip_wav(t.record(), 500, 2'000);
    ASSERT_TRUE(c.ok());
    const auto pcm = pcm_of(c->wav);
    // The clip runs from 500 to 2,000 ms, so 1,500 * 16 samples. The microphone ends at 1,000 ms,
    // which is 500 * 16 = 8,000 samples in: index 7,999 is the last mixed one (0.8 + 0.5, clamped)
    // and 8,000 the first with the system track alone.
    ASSERT_EQ(pcm.size(), 24'000u);
    EXPECT_EQ(pcm[0], 32767);
    EXPECT_EQ(pcm[7'999], 32767);
    EXPECT_EQ(pcm[8'000], expected_sample(0.5f));
    EXPECT_EQ(pcm.back(), expected_sample(0.5f));
  }
  {  // A clip never holds more than 60 s.
    Tracks t;
    write_int_track(t.mic, 200'000, 1);
    auto c = build_clip_wav(t.record(), 1'000, 150'000);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->end_ms, 61'000);
  }

  // The rows share these tracks and their order matters: the first two need a directory without
  // files, and the later ones each overwrite the microphone file.
  Tracks t;
  struct Case {
    const char* what;
    std::function<void()> prepare;
    bool with_record;
    const char* error;
  };
  const Case cases[] = {
      {"no record", [] {}, false, "no-audio|no recorded audio is linked to this meeting"},
      {"files gone", [] {}, true, "no-audio|the recorded audio files are no longer on disk"},
      {"no length", [&] { testing::write_bytes(t.mic, "not a wav"); }, true, "clip-decode|could not read the recording length"},
      {"empty recording", [&] { write_int_track(t.mic, 0, 0); }, true, "no-audio|the selected moment has no recorded audio"},
      {"unreadable track",
       [&] { testing::write_bytes(t.mic, testing::wav_bytes({1, 1, 44100, 16}, testing::pcm16(std::vector<int16_t>(44100)))); },
       true, "clip-decode|wav sample rate is 44100 Hz, expected 16000"},
  };
  for (const Case& k : cases) {
    k.prepare();
    // Without a record the call gets nullopt, which must give a different message from a record
    // whose files have vanished.
    auto r = build_clip_wav(k.with_record ? std::optional(t.record()) : std::nullopt, 0, 500);
    ASSERT_FALSE(r.ok()) << k.what;
    EXPECT_EQ(r.error().message(), k.error) << k.what;
  }
}

TEST(PersistMeetingAudio, WritesNonBlankSegmentsAndTheAudioRecord) {
  TempDir d;
  auto opened = db::Db::open((d / "quennet.sqlite").string());
  ASSERT_TRUE(opened.ok()) << opened.error().chain();
  // The test keeps the cell so that it can inspect the database directly, while
  // persist_meeting_audio works through the shared reference to the same object.
  auto cell = std::make_shared<Locked<db::Db>>(std::move(opened).value());
  auto ref = SharedRef<db::Db>::over(cell);
  db::Meeting m;
  m.id = "m1";
  m.title = "Standup";
  // The meeting row must exist first, because segments refer to it by foreign key; the "nope" call
  // below shows the refusal.
  ASSERT_TRUE(cell->value.upsert(m).ok());

  StagedAudio staged;
  // Staged segments list the text before the speaker and stored rows the speaker before the text,
  // so a mix-up would still compile. Blank texts are skipped and the rest renumbered without gaps:
  // staged positions 0, 2 and 4 become idx 0, 1 and 2, with times unchanged.
  staged.segments = {{0, 900, "  hello ", "You"}, {900, 1000, " \n", "Others"}, {1000, 2000, "second", "Speaker 1"},
                     {2000, 2100, "", "You"}, {2100, 3000, "third\t", "Speaker 2"}};
  staged.mic_path = "/rec/rec-a.wav";
  // The clock counts milliseconds and the audio record keeps seconds, so 1,700,000,123,000 is
  // stored as 1,700,000,123.
  ManualClock clock(1'700'000'123'000);
  auto n = persist_meeting_audio(staged, ref, "m1", clock);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 3);
  auto rows = cell->value.meeting_segments_for("m1");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(*rows, (std::vector<db::MeetingSegment>{{"m1", 0, 0, 900, "You", "hello"},
                                                     {"m1", 1, 1000, 2000, "Speaker 1", "second"},
                                                     {"m1", 2, 2100, 3000, "Speaker 2", "third"}}));
  auto audio = cell->value.meeting_audio_for("m1");
  ASSERT_TRUE(audio.ok());
  EXPECT_EQ(*audio, (db::MeetingAudio{"m1", "/rec/rec-a.wav", std::nullopt, 1'700'000'123}));

  // Nothing staged: nothing written, the earlier rows stay.
  auto none = persist_meeting_audio(std::nullopt, ref, "m1", clock);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);
  EXPECT_EQ(cell->value.meeting_segments_for("m1")->size(), 3u);

  // The store's own message for a meeting it does not hold, and the lock is free afterwards.
  auto unknown = persist_meeting_audio(staged, ref, "nope", clock);
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().message().find("FOREIGN KEY"), std::string::npos) << unknown.error().message();
  EXPECT_TRUE(ref.try_with([](db::Db&) {}));
}

}  // namespace
}  // namespace tq::receipts
