/*
 * Checks the way from raw input to commands: normalising a line, validating UTF-8, and the read
 * loop that joins chunks into lines and calls the restart handler. The first two are plain
 * functions tested with tables. The loop runs on scripted chunks and a recorded output, and its
 * result is compared as one ordered list of lines.
 */
#include "commands.hpp"
#include "fake_capture.hpp"

#include <gtest/gtest.h>

namespace tq::sonvesta {
namespace {

TEST(CommandNormalize, TrimsSpaceSeparatorsOnlyAndUpperCases) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"restart", "RESTART"},
      {"  ReStArT\t", "RESTART"},
      {"\t \trestart \t ", "RESTART"},
      {"\u00a0restart\u3000", "RESTART"},       // no-break space, ideographic space
      {"\u2003\u202frestart\u205f", "RESTART"},  // em space, narrow no-break, math space
      {"restart\r", "RESTART\r"},                // a carriage return is not white space here
      {"\vrestart", "\vRESTART"},                // nor a vertical tab
      {"\u2028restart", "\u2028RESTART"},        // nor a line separator
      {"restart now", "RESTART NOW"},
      {"straße", "STRASSE"},  // full case mapping
      {"", ""},
      {" \t\u00a0 ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_command(c.in), c.want) << "input: " << c.in;
}

TEST(CommandNormalize, Utf8ValidityIsStrict) {
  // The rejected inputs cover a byte that UTF-8 does not use, sequences cut short, a continuation
  // byte on its own, an overlong form, a surrogate and a value above U+10FFFF.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"RESTART\n", true},       {"h\xc3\xa9", true},     {"\xf0\x9f\x8e\xa4", true},
      {"\xff", false},           {"\xc3", false},         {"\xa4", false},
      {"\xc0\xaf", false},       {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false},
      {"ok\xe2\x82", false},
  };
  for (const auto& [bytes, valid] : cases) EXPECT_EQ(is_valid_utf8(bytes), valid) << testing::PrintToString(bytes);
}

// Each read of the loop sees one chunk; the handler leaves a marker in the same stream as the
// diagnostic lines, so their order shows.
std::vector<std::string> run_loop(const std::vector<std::string>& chunks) {
  std::vector<ScriptedInput::Step> steps(chunks.begin(), chunks.end());
  ScriptedInput input(steps);
  RecordingOutput out;
  readCommands(input, out, [&] { out.write_stderr("<restart>\n"); });
  return out.err_lines();
}

TEST(ReadCommands, ChunksLinesAndPendingText) {
  using V = std::vector<std::string>;
  const std::string many_a(5000, 'a');
  std::string e_acute;
  // Each character takes two bytes in either case, so this is 4096 characters in 8192 bytes. It
  // must survive, which shows that the limit does not count bytes.
  for (int i = 0; i < 4096; ++i) e_acute += "\xc3\xa9";
  std::string e_acute_upper;
  for (int i = 0; i < 4096; ++i) e_acute_upper += "\xc3\x89";
  struct Case {
    const char* name;
    V chunks;
    V want;
  };
  // The limit of 4096 characters applies to text still waiting for a line feed once the complete
  // lines of a chunk are handled, so 5000 characters ending in one are kept. A run of 4097 is
  // dropped and the next chunk starts afresh, leaving just X. Validity is judged for the whole
  // chunk: "RESTART" before an invalid byte is lost with it, so the one restart comes from the
  // next chunk.
  const std::vector<Case> cases = {
      {"one command", {"RESTART\n"}, {"<restart>"}},
      {"two in one write", {"RESTART\nrestart\n"}, {"<restart>", "<restart>"}},
      {"split over reads", {"RES", "TART", "\n"}, {"<restart>"}},
      {"blank lines are silent", {"\n  \n\t\n"}, {}},
      {"unknown then restart",
       {"restart now\nRESTART\n"},
       {"[sonvesta] unknown command RESTART NOW", "<restart>"}},
      {"CR LF is no restart", {"RESTART\r\n"}, {"[sonvesta] unknown command RESTART\r"}},
      {"no line feed, no command", {"RESTART"}, {}},
      {"invalid chunk dropped whole", {"RESTART\n\xff", "restart\n"}, {"<restart>"}},
      {"character split over chunks is lost", {"RE\xc3", "\xa9\n", "restart\n"}, {"<restart>"}},
      {"long complete line is kept", {many_a + "\n"}, {"[sonvesta] unknown command " + std::string(5000, 'A')}},
      {"long unended run is dropped", {many_a, "RESTART\n"}, {"<restart>"}},
      {"4096 characters survive", {std::string(4096, 'a'), "\n"}, {"[sonvesta] unknown command " + std::string(4096, 'A')}},
      {"4097 characters do not", {std::string(4097, 'a'), "x\n"}, {"[sonvesta] unknown command X"}},
      {"characters, not bytes", {e_acute, "\n"}, {"[sonvesta] unknown command " + e_acute_upper}},
      {"dropped after the complete lines", {"restart\n" + many_a, "\n"}, {"<restart>"}},
  };
  for (const auto& c : cases) EXPECT_EQ(run_loop(c.chunks), c.want) << c.name;
}

}  // namespace
}  // namespace tq::sonvesta
