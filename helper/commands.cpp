/*
 * Cuts command input into lines and acts on them. readCommands adds each chunk that passes
 * is_valid_utf8 to a pending string, takes finished lines off its front, and sends them through
 * normalize_command before comparing. Checking chunks before storing them is what lets
 * normalize_command rely on valid UTF-8. Text without a final newline is dropped at the end of
 * input.
 */
#include "commands.hpp"

#include <cerrno>
#include <unistd.h>
#include <vector>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace tq::sonvesta {

std::size_t FdCommandInput::read_some(char* buf, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(0, buf, size);
    // A signal can interrupt the read before any data arrives; without the retry that would look
    // like the end of input.
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    uint32_t cp = 0;
    uint32_t min = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // min is the smallest code point that needs this length, which catches overlong forms: C0 AF
    // decodes to 0x2F, below 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

namespace {

bool is_command_space(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

std::size_t scalar_count(std::string_view s) {
  std::size_t count = 0;
  for (char ch : s) {
    // Continuation bytes are skipped, so a two-byte character counts once.
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace

std::string normalize_command(std::string_view line) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(line.data(), static_cast<int32_t>(line.size())));
  int32_t begin = 0;
  int32_t end = u.length();
  while (begin < end && is_command_space(u.char32At(begin))) begin = u.moveIndex32(begin, 1);
  while (end > begin) {
    // Steps back a whole code point, so a surrogate pair is never split.
    const int32_t prev = u.moveIndex32(end, -1);
    if (!is_command_space(u.char32At(prev))) break;
    end = prev;
  }
  icu::UnicodeString t(u, begin, end - begin);
  // The root locale keeps the result independent of the user's language; Turkish rules would turn
  // "i" into a dotted capital.
  t.toUpper(icu::Locale::getRoot());
  std::string out;
  t.toUTF8String(out);
  return out;
}

void readCommands(CommandInput& input, Output& out, const std::function<void()>& on_restart) {
  std::string pending;
  // As much as a pipe holds, so a long line written whole arrives in one piece.
  std::vector<char> buf(65536);
  for (;;) {
    const std::size_t n = input.read_some(buf.data(), buf.size());
    if (n == 0) return;
    const std::string_view chunk(buf.data(), n);
    // A chunk is taken or dropped whole, the way it arrived.
    if (is_valid_utf8(chunk)) pending.append(chunk);
    for (std::size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      const std::string cmd = normalize_command(std::string_view(pending).substr(0, nl));
      // Erased only after cmd holds its own copy, since the view points into pending.
      pending.erase(0, nl + 1);
      if (cmd == "RESTART") {
        on_restart();
      } else if (!cmd.empty()) {
        out.write_stderr(line::unknown_command(cmd));
      }
    }
    // Finished lines are already gone, so the limit applies to the unfinished tail alone: 4096
    // characters stay, 4097 are cleared.
    if (scalar_count(pending) > kMaxPendingChars) pending.clear();
  }
}

}  // namespace tq::sonvesta
