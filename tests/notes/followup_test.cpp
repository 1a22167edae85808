/*
 * Checks the way from a meeting to a follow-up email: attendees become recipient chips and a
 * greeting, notes become a fallback body, and recipients, subject and body are encoded into an
 * .eml file that is written and handed to the desktop's opener. Tables of inputs and exact
 * expected texts cover the single steps, and Python's email package reads a finished message back.
 * EnvGuard changes TZ, LC_ALL and PATH for the whole process, so these tests must not run beside
 * other threads that depend on them.
 */
#include "notes/followup.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdlib>

#include "platform/child.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_bytes.hpp"
#include "util/fs.hpp"
#include "util/random.hpp"

namespace tq::followup {
namespace {

using testing::TempDir;
using Chips = std::vector<RecipientChip>;

// Lets the tables spell a missing value as a null pointer, from which a std::string can't be
// built. s("") stays a present, empty text, which is not the same as nullopt.
std::optional<std::string> s(const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; }

// Sets a variable for one scope and restores it afterwards. `had` separates a variable that was
// unset from one that was empty. Several guards on the same name may share a scope, since they are
// undone in reverse order.
struct EnvGuard {
  std::string name, old;
  bool had = false;
  EnvGuard(const char* n, const std::string& v) : name(n) {
    if (const char* o = std::getenv(n)) {
      // Copied before setenv(), which may invalidate the pointer that getenv() returned.
      old = o;
      had = true;
    }
    setenv(n, v.c_str(), 1);
    // Makes the C library take up a changed TZ now; localtime_r() need not look at it again by
    // itself.
    tzset();
  }
  ~EnvGuard() {
    if (had) setenv(name.c_str(), old.c_str(), 1);
    else unsetenv(name.c_str());
    tzset();
  }
};

TEST(Recipients, AssembleAndGreet) {
  const std::vector<calendar::Attendee> attendees = {
      {s("me@work.com"), s("Me"), true},
      {s(" Dana@X.com "), s("Dana Lee"), false},
      {s("dana@x.com"), s("Dana again"), false},  // same address, other case
      {s("ME@Home.org"), s("Also me"), false},     // one of the user's accounts
      {std::nullopt, s(" Ann "), false},
      {s("  "), s("Ann "), false},
      {s("bo@y.org"), s("   "), false},
      {std::nullopt, s(" "), false},
  };
  const Chips chips = assemble_recipients(attendees, {"me@home.org"});
  EXPECT_EQ(chips, (Chips{{s("Dana Lee"), s("Dana@X.com")}, {s(" Ann "), std::nullopt}, {s("Ann "), std::nullopt},
                          {std::nullopt, s("bo@y.org")}}));

  struct Case {
    Chips chips;
    const char* want;
  };
  // The first name is used just when exactly one chip has an email and that chip has a usable
  // name.
  const Case cases[] = {
      {{{s("Dana Lee"), s("d@x.com")}}, "Hi Dana,"},
      {{{s("Dana Lee"), s("d@x.com")}, {s("Ann"), std::nullopt}}, "Hi Dana,"},  // a chip without address is not counted
      {{{std::nullopt, s("d@x.com")}}, "Hi everyone,"},
      {{{s("  "), s("d@x.com")}}, "Hi everyone,"},
      {{{s("Dana"), s("d@x.com")}, {s("Bo"), s("b@x.com")}}, "Hi everyone,"},
      {{{s("Dana"), s("")}}, "Hi Dana,"},  // any email text counts, even empty
      {{}, "Hi everyone,"},
  };
  for (const Case& c : cases) EXPECT_EQ(greeting_for(c.chips), c.want);
}

TEST(Recipients, JsonFormsAndSiblings) {
  EXPECT_EQ(RecipientChip({s("A"), std::nullopt}).to_json().dump(), R"({"name":"A","email":null})");
  struct Case {
    const char* json;
    std::optional<RecipientChip> want;
  };
  // In an object, absent and null fields both give nullopt and unknown keys are ignored. An array
  // must hold both entries, so ["A"] is refused, as are a number for a name and a bare string.
  const Case cases[] = {
      {R"({"name":"A","email":"a@x"})", RecipientChip{s("A"), s("a@x")}},
      {R"({"email":"a@x","extra":1})", RecipientChip{std::nullopt, s("a@x")}},
      {R"({"name":null})", RecipientChip{}},
      {R"(["A","a@x"])", RecipientChip{s("A"), s("a@x")}},
      {R"([null,"a@x"])", RecipientChip{std::nullopt, s("a@x")}},
      {R"(["A"])", std::nullopt},
      {R"({"name":3})", std::nullopt},
      {R"("a@x")", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = RecipientChip::from_json(Json::parse(c.json));
    ASSERT_EQ(r.ok(), c.want.has_value()) << c.json;
    if (c.want) {
      EXPECT_EQ(*r, *c.want) << c.json;
    }
  }

  std::vector<db::Meeting> ms(4);
  ms[0].id = "new", ms[0].title = "Sync 3", ms[0].started_at = 30, ms[0].linked_event_id = "ev";
  ms[1].id = "self", ms[1].linked_event_id = "ev";
  ms[2].id = "other", ms[2].linked_event_id = "ev2";
  ms[3].id = "old", ms[3].title = "Sync 1", ms[3].started_at = 10, ms[3].linked_event_id = "ev";
  // Leaves out the meeting itself and the one linked to another event.
  EXPECT_EQ(sibling_meetings(ms, "self", "ev"), (std::vector<SiblingMeeting>{{"new", "Sync 3", 30}, {"old", "Sync 1", 10}}));
  FollowUpRecipients fr;
  fr.siblings = {{"new", "Sync 3", 30}};
  // Comparing the dumped text also pins the key order and the defaults of the fields not set here.
  EXPECT_EQ(fr.to_json().dump(),
            R"({"source":"none","recipients":[],"calendar_error":false,"siblings":[{"id":"new","title":"Sync 3","started_at":30}]})");
}

TEST(FallbackBody, Table) {
  const std::string thanks = "Hi all,\n\nThanks for the conversation today.\n";
  // 100 characters over the 4000 limit, so the table shows the cut and the ellipsis.
  const std::string long_notes(4100, 'n');
  struct Case {
    const char* what;
    std::string notes;
    std::string want;
  };
  // Headings lose their #, ** or colon and come out under fixed titles, so "Action items" appears
  // as "Next steps", while list markers stay. In the third case "- three" is missing because
  // "Short line" has already closed the section.
  const Case cases[] = {
      {"both sections, markers kept",
       "# Notes\n## Decisions\n- Ship Friday\n- Hire Ana\n\n## Next steps\n1. Dana: deck\n2. Bo: room\n",
       thanks + "\nDecisions\n- Ship Friday\n- Hire Ana\n\nNext steps\n1. Dana: deck\n2. Bo: room\n\nBest,\n"},
      {"action items open next steps; a decision bullet outside any section is not taken",
       "- we made a decision\n**Action items**\n* Bo: call\n", thanks + "\nNext steps\n* Bo: call\n\nBest,\n"},
      {"a short plain line ends the section, a long one is skipped",
       "Decisions:\n- one\nThis is a long plain sentence that goes on past forty bytes.\n- two\nShort line\n- three\n",
       thanks + "\nDecisions\n- one\n- two\n\nBest,\n"},
      {"no keywords: the notes, capped", long_notes, thanks + "\n" + std::string(4000, 'n') + "\u2026\n\nBest,\n"},
      {"empty notes", " \n ", thanks + "\nBest,\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(fallback_body(c.notes, "Hi all,"), c.want) << c.what;

  // Text of exactly the limit is unchanged. The ellipsis comes on top of the limit, so 4001
  // characters are cut to 4000 plus one.
  EXPECT_EQ(cap_chars(std::string(4000, 'a'), 4000), std::string(4000, 'a'));
  EXPECT_EQ(cap_chars(std::string(4001, 'a'), 4000), std::string(4000, 'a') + "\u2026");
  EXPECT_EQ(cap_chars("ééé", 2), "éé\u2026") << "characters, not bytes";
}

TEST(HeaderEncoding, Table) {
  struct Case {
    std::string in;
    bool quote;
    std::string want;
  };
  // With `quote` set, punctuation such as a comma puts the name in quotes, as it would otherwise
  // split an address list. Non-ASCII text becomes an encoded word instead. In the last case each
  // control character turns into a space before the ends are trimmed, which leaves two spaces
  // before "here".
  const Case cases[] = {
      {"Lee, Bo", true, "\"Lee, Bo\""},
      {"Lee, Bo", false, "Lee, Bo"},
      {"J. R. Ewing", true, "\"J. R. Ewing\""},
      {"a\"b\\c", true, "\"a\\\"b\\\\c\""},
      {"Plain Name", true, "Plain Name"},
      {"Zoë", true, "=?UTF-8?B?Wm/Dqw==?="},
      {"  line\nfeed\x7f here\u0085 ", false, "line feed  here"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_header(c.in, c.quote), c.want) << c.in;

  // Pieces of at most 42 bytes that never split a character.
  auto piece_sizes = [](const std::string& encoded) {
    std::vector<size_t> sizes;
    for (size_t pos = 0; (pos = encoded.find("=?UTF-8?B?", pos)) != std::string::npos;) {
      // The prefix is 10 characters long, and base64 has no question mark, so the next "?=" closes
      // the word.
      size_t end = encoded.find("?=", pos + 10);
      auto bytes = base64::decode(encoded.substr(pos + 10, end - pos - 10));
      // A piece that can't be decoded counts as 0, which makes the comparison fail.
      sizes.push_back(bytes ? bytes->size() : 0);
      pos = end;
    }
    return sizes;
  };
  std::string hundred;
  for (int i = 0; i < 50; ++i) hundred += "é";
  // 50 two-byte letters are 100 bytes: 42 + 42 + 16.
  EXPECT_EQ(piece_sizes(encode_header(hundred, false)), (std::vector<size_t>{42, 42, 16}));
  // The leading "a" shifts the letters by one byte. After 41 bytes the next letter would end at
  // 43, so the first piece stops there, and 101 - 41 - 42 leaves 18.
  EXPECT_EQ(piece_sizes(encode_header("a" + hundred, false)), (std::vector<size_t>{41, 42, 18}));
  EXPECT_NE(encode_header(hundred, false).find("?=\r\n =?UTF-8?B?"), std::string::npos);
}

TEST(QuotedPrintable, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  // An encoded line holds at most 76 characters, including the "=" of a soft break, hence 75
  // letters and the break. In the second case 74 + 3 for "=3D" would be 77, so the escape moves
  // whole to the next line. Blanks are escaped just at the end of a line, and both newline styles
  // come out as CRLF.
  const Case cases[] = {
      {std::string(80, 'a'), std::string(75, 'a') + "=\r\n" + std::string(5, 'a')},
      {std::string(74, 'a') + "=", std::string(74, 'a') + "=\r\n=3D"},
      {"ends in a space ", "ends in a space=20"},
      {"\t", "=09"},
      {"a\tb c", "a\tb c"},
      {"x=y é", "x=3Dy =C3=A9"},
      {"one\r\ntwo\r\n", "one\r\ntwo\r\n"},
      {"one\ntwo\n", "one\r\ntwo\r\n"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(quoted_printable(c.in), c.want) << c.in;
}

TEST(Eml, GoldenMessage) {
  EnvGuard tz("TZ", "UTC0");
  ManualClock clock(1741528989000);
  const Chips to = {{s("Dana Lee"), s("dana@x.com")},
                    {s("Lee, Bo"), s(" bo@y.org\r\n")},
                    {std::nullopt, s("a@b.c, evil@x.org")},  // would add a recipient
                    {s("Eve"), s("Eve <eve@x.org>")},
                    {s("No at"), s("nobody")},
                    {s("Ann"), std::nullopt}};
  const std::string msg = build_eml(to, "Recap:\nQ3", "Hi Dana,\n\nLine with = and é \nBest,\n", clock);
  EXPECT_EQ(msg,
            "X-Unsent: 1\r\n"
            "To: Dana Lee <dana@x.com>,\r\n \"Lee, Bo\" <bo@y.org>\r\n"
            "Subject: Recap: Q3\r\n"
            "Date: Sun, 9 Mar 2025 14:03:09 +0000\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n"
            "\r\n"
            "Hi Dana,\r\n\r\nLine with =3D and =C3=A9=20\r\nBest,\r\n\r\n");
  // With no usable address the To header is left out altogether, so Subject follows directly.
  EXPECT_EQ(build_eml({{s("Ann"), std::nullopt}}, "s", "b", clock).rfind("X-Unsent: 1\r\nSubject: s\r\n", 0), 0u);

  // POSIX zone strings count hours west of UTC: "XST-2" lies two hours east and gives +0200, while
  // "YST3:30" below gives -0330.
  EnvGuard zone("TZ", "XST-2");
  EXPECT_EQ(rfc2822_date(1741528989), "Sun, 9 Mar 2025 16:03:09 +0200");
  EnvGuard west("TZ", "YST3:30");
  EXPECT_EQ(rfc2822_date(1741528989), "Sun, 9 Mar 2025 10:33:09 -0330");
  EnvGuard lang("LC_ALL", "de_DE.UTF-8");
  // Takes up the German locale from LC_ALL where it is installed; the day name must stay English
  // in any case. EnvGuard restores just the variable, so the locale is set back by hand below.
  setlocale(LC_ALL, "");
  EXPECT_EQ(rfc2822_date(1741528989).substr(0, 5), "Sun, ");
  setlocale(LC_ALL, "C");
}

// Debian's python3 reads the message back as any mail program would.
TEST(Eml, ReadBackByPythonsEmailPackage) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  TempDir d;
  const std::string name = "Zoë Ångström-Łukasiewicz Brontë-Dvořák";  // non-ASCII across the 42-byte cut
  std::string subject = "Résumé of the planning meeting — ";
  while (subject.size() < 100) subject += "é";
  // Covers what quoted-printable has to protect: blanks and a tab at line ends, equals signs,
  // lines beyond 76 characters, and non-ASCII letters next to a soft break.
  std::string body = "Trailing blanks   \nTab at end\t\nEquals = sign and ==\n" + std::string(200, 'x') +
                     "\nCafé crème " + std::string(70, 'y') + "é\n\nlast line";
  const Chips to = {{name, s("zoe@example.com")}, {s("Lee, Bo"), s("bo@example.org")}, {std::nullopt, s("c@example.net")}};
  auto path = write_eml(d.path(), build_eml(to, subject, body));
  ASSERT_TRUE(path.ok()) << path.error().chain();
  EXPECT_EQ(*path, d.path() / "followup" / "Follow-up email.eml");

  // The classic decoder: the newer header parser keeps the fold between two encoded-words
  // of a display name as a space, which the encoded-word rules say to drop.
  const char* script = R"(
import sys, json, email, email.utils
from email.header import decode_header, make_header
msg = email.message_from_binary_file(open(sys.argv[1], 'rb'))
text = lambda h: str(make_header(decode_header(msg[h])))
print(json.dumps({
  'to': [list(a) for a in email.utils.getaddresses([text('To')])],
  'subject': text('Subject'),
  'unsent': msg['X-Unsent'],
  'charset': msg.get_content_charset(),
  'body': msg.get_payload(decode=True).decode('utf-8'),
  'defects': len(msg.defects),
}))
)";
  auto out = platform::run({"/usr/bin/python3", "-c", script, path->string()}, "", 30'000);
  ASSERT_TRUE(out.ok()) << out.error().chain();
  ASSERT_TRUE(out->status.success()) << out->err;
  auto j = Json::parse(out->out);
  // The comma in "Lee, Bo" must not split the entry, and a chip without a name comes back with an
  // empty one.
  EXPECT_EQ(j["to"], Json::parse(R"([[")" + name + R"(","zoe@example.com"],["Lee, Bo","bo@example.org"],["","c@example.net"]])"));
  EXPECT_EQ(j["subject"], subject);
  EXPECT_EQ(j["unsent"], "1");
  EXPECT_EQ(j["charset"], "utf-8");
  // The extra newline is the line end that build_eml puts after the body, as in the golden
  // message.
  EXPECT_EQ(j["body"], body + "\n");
  EXPECT_EQ(j["defects"], 0);

  // A second draft replaces the first.
  ASSERT_TRUE(write_eml(d.path(), "second").ok());
  EXPECT_EQ(fs::read_file(*path).value(), "second");
}

TEST(OpenWithDefaultApp, RunsXdgOpenFromPath) {
  TempDir d;
  std::filesystem::create_directories(d / "bin");
  std::filesystem::create_directories(d / "empty");
  const auto fake = d / "bin" / "xdg-open";
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  struct Case {
    const char* what;
    std::string script;  // empty: no xdg-open on PATH
    std::string error;   // empty: success
  };
  const std::string args = (d / "args").string(), pid = (d / "pid").string();
  const Case cases[] = {
      // The program it starts keeps running with what the opener inherited.
      {"exit 0", "printf '%s|' \"$#\" \"$@\" > '" + args + "'\nsleep 30 2>/dev/null & echo $! > '" + pid + "'\nexit 0\n", ""},
      {"exit 1", "exit 1\n", "open exited with exit status: 1"},
      {"killed", "kill -9 $$\n", "open exited with signal: 9 (SIGKILL)"},
      {"missing", "", "could not run open: No such file or directory"},
  };
  for (const Case& c : cases) {
    // Clears the script of the previous case, so that the "missing" case finds none.
    std::filesystem::remove(fake);
    if (!c.script.empty()) {
      testing::write_bytes(fake, "#!/bin/sh\n" + c.script);
      chmod(fake.c_str(), 0755);
    }
    // The "missing" case gets an empty folder as its whole PATH, so an installed xdg-open can't
    // step in. The others keep the old PATH behind the fake, because the scripts need tools such
    // as sleep.
    EnvGuard path("PATH", c.script.empty() ? (d / "empty").string() : (d / "bin").string() + ":" + old_path);
    Status st = open_path_with_default_app(d / "Follow-up email.eml");
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.what << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.what;
      EXPECT_EQ(st.error().message(), c.error) << c.what;
    }
  }
  // The script wrote the argument count first: "1|" shows that the path arrived as a single
  // argument despite the space in it. Just the first case writes this file.
  EXPECT_EQ(fs::read_file(args).value(), "1|" + (d / "Follow-up email.eml").string() + "|");
  const pid_t sleeper = std::stoi(fs::read_file(pid).value());
  // Signal 0 delivers nothing and just tests whether the process exists. Had the opener waited for
  // the 30-second sleep to end, this would fail.
  EXPECT_EQ(::kill(sleeper, 0), 0) << "returned while the started program still runs";
  ::kill(sleeper, SIGKILL);
}

}  // namespace
}  // namespace tq::followup
