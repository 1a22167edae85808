#include "core/db_snippet.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tq::db::detail {

// snippet() spends its time tokenising: once over the whole column to find sentence starts
// and once more to copy the window out, and a statement that ranks and selects snippet()
// builds one for every match before sorting. Here the hits are taken from the index while
// ranking (tq_hits, cheap beside bm25), and the snippets of the rows returned are built
// afterwards from the stored texts. The column is scanned only as far as the last hit by a
// scanner that reproduces the index's unicode61 tokeniser: ASCII through a table, every
// other character classified by asking the tokeniser itself once and remembering the
// answer. Scoring, the window and the highlighting follow snippet()'s rules step for step,
// so the text is the same; tq_snippet(), the same code behind snippet()'s own arguments,
// lets that be checked against snippet() directly.

namespace {

// How the tokeniser treats a character, as asked of it.
constexpr uint8_t kKnown = 1;
constexpr uint8_t kStarts = 2;     // begins a token
constexpr uint8_t kContinues = 4;  // extends a token already begun

struct ProbeCount {
  int tokens = 0;
  int first_end = -1;
};

int probe_cb(void* ctx, int tflags, const char*, int, int, int end) {
  auto* p = static_cast<ProbeCount*>(ctx);
  if (tflags & FTS5_TOKEN_COLOCATED) return SQLITE_OK;
  if (p->tokens++ == 0) p->first_end = end;
  return SQLITE_OK;
}

}  // namespace

struct ResumePoint {
  int off;  // a byte offset just after a separator, or 0
  int pos;  // the tokens before it
};

struct PhraseHit {
  int phrase;
  int col;
  int off;
};

// What one connection keeps between calls: the tokeniser, the characters classified so
// far and the buffers, reused so that a snippet allocates nothing once warm.
class SnippetState {
 public:
  explicit SnippetState(fts5_api* fts) : fts_(fts) {}
  ~SnippetState() {
    if (tok_) module_.xDelete(tok_);
  }
  SnippetState(const SnippetState&) = delete;
  SnippetState& operator=(const SnippetState&) = delete;

  // Creates the tokeniser and classifies ASCII; false when the tokeniser is missing or its
  // ASCII token characters are not exactly the letters and digits the scanner assumes.
  bool ready() {
    if (tried_) return tok_ && plain_;
    tried_ = true;
    void* ud = nullptr;
    const char* args[] = {"remove_diacritics", "2"};
    if (fts_->xFindTokenizer(fts_, "unicode61", &ud, &module_) != SQLITE_OK ||
        module_.xCreate(ud, args, 2, &tok_) != SQLITE_OK) {
      tok_ = nullptr;
      return false;
    }
    plain_ = true;
    for (int b = 0; b < 256; ++b) byte_class[b] = 2;
    for (int b = 0; b < 128; ++b) {
      char c = static_cast<char>(b);
      ProbeCount pc;
      if (tokenize(&c, 1, pc) != SQLITE_OK) plain_ = false;
      byte_class[b] = pc.tokens > 0 ? 1 : 0;
      const bool alnum = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
      if (alnum != (pc.tokens > 0)) plain_ = false;
    }
    bmp_.assign(0x10000, 0);
    return plain_;
  }

  // Flags of the character whose bytes are z[0, n) and which decodes to c.
  uint8_t classify(uint32_t c, const unsigned char* z, int n) {
    uint8_t* slot = nullptr;
    if (c < 0x10000) {
      slot = &bmp_[c];
      if (*slot) return *slot;
    } else if (auto it = astral_.find(c); it != astral_.end()) {
      return it->second;
    }
    uint8_t f = kKnown;
    ProbeCount alone;
    if (tokenize(reinterpret_cast<const char*>(z), n, alone) == SQLITE_OK && alone.tokens > 0) f |= kStarts;
    probe_.assign(1, 'a');
    probe_.append(reinterpret_cast<const char*>(z), static_cast<size_t>(n));
    ProbeCount after;
    if (tokenize(probe_.data(), static_cast<int>(probe_.size()), after) == SQLITE_OK && after.tokens == 1 &&
        after.first_end == n + 1)
      f |= kContinues;
    if (slot)
      *slot = f;
    else if (astral_.size() < 65536)
      astral_.emplace(c, f);
    return f;
  }

  std::array<uint8_t, 256> byte_class{};  // 0 separator, 1 token, 2 not ASCII
  std::vector<PhraseHit> inst;
  std::vector<int> colinst, phrase_size, col_size;
  std::vector<uint8_t> seen;
  std::vector<int> tok_start, tok_end, first;
  std::vector<ResumePoint> resume;
  std::string out;

 private:
  int tokenize(const char* text, int n, ProbeCount& pc) {
    return module_.xTokenize(tok_, &pc, FTS5_TOKENIZE_AUX, text, n, probe_cb);
  }

  fts5_api* fts_;
  fts5_tokenizer module_{};
  Fts5Tokenizer* tok_ = nullptr;
  bool tried_ = false;
  bool plain_ = false;
  std::vector<uint8_t> bmp_;  // flags of code points below 0x10000
  std::unordered_map<uint32_t, uint8_t> astral_;
  std::string probe_;
};

namespace {

// The tokeniser's own decoding of one character, malformed sequences included: a lead byte
// takes every continuation byte after it, and what decodes below 0x80, to a surrogate or to
// U+FFFE/U+FFFF becomes U+FFFD.
inline uint32_t read_char(const unsigned char* z, int n, int& i) {
  uint32_t c = z[i++];
  if (c >= 0xc0) {
    static constexpr unsigned char kLeadMask[8] = {0x1f, 0x1f, 0x1f, 0x1f, 0x0f, 0x0f, 0x07, 0x03};
    if (c >= 0xfe)
      c = 0;
    else if (c >= 0xfc)
      c &= 0x01;
    else
      c &= kLeadMask[(c - 0xc0) >> 3];
    while (i < n && (z[i] & 0xc0) == 0x80) c = (c << 6) + (0x3f & z[i++]);
    if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
  }
  return c;
}

// The tokens of one column. A first pass only counts tokens and notes where sentences
// begin, 64 or 16 bytes at a time where the text is plain ASCII; it leaves resume points
// behind (a byte offset after a separator and the tokens before
// it), from which the exact token offsets of the window are found afterwards.
class Scanner {
 public:
  explicit Scanner(SnippetState& st) : st_(st) {}

  void reset(const char* text, int size) {
    z_ = reinterpret_cast<const unsigned char*>(text);
    n_ = text ? size : 0;
    i_ = 0;
    count_ = 0;
    in_token_ = false;
    sent_ = 0;
    st_.first.clear();
    st_.resume.clear();
    st_.resume.push_back({0, 0});
    next_resume_ = kResumeEvery;
  }
  const char* text() const { return reinterpret_cast<const char*>(z_); }

  // Counts on until token `pos` has begun or the text ends; sentence starts up to there are
  // then in st.first (and perhaps a few past it, which snippet()'s search never reads).
  void count_to(int64_t pos) {
    const auto& cls = st_.byte_class;
    int i = i_;
    while (i < n_ && count_ <= pos) {
#if defined(__SSE2__)
      if (sent_ == 0 && i + 64 <= n_ && simd_block<4>(i)) {
        i += 64;
        note_resume(i);
        continue;
      }
      if (sent_ == 0 && i + 16 <= n_ && simd_block<1>(i)) {
        i += 16;
        note_resume(i);
        continue;
      }
#endif
      const int stop = std::min(n_, i + 16);
      while (i < stop) {
        const unsigned char b = z_[i];
        if (b < 0x80) {
          ++i;
          if (cls[b]) {
            begin_token();
          } else {
            in_token_ = false;
            if (b == '.' || b == ':')
              sent_ = 1;
            else if (b == ' ' || b == '\t' || b == '\n' || b == '\r')
              sent_ = sent_ ? 2 : 0;
            else
              sent_ = 0;
          }
        } else {
          const int k = i;
          const uint32_t c = read_char(z_, n_, i);
          const uint8_t f = st_.classify(c, z_ + k, i - k);
          if (f & (in_token_ ? kContinues : kStarts)) {
            begin_token();
          } else {
            in_token_ = false;
            sent_ = 0;
          }
        }
      }
      note_resume(i);
    }
    i_ = i;
  }

  // The byte offsets of tokens from..to (as many as the text has), exactly as the tokeniser
  // gives them, into st.tok_start/tok_end from index 0; returns how many there are.
  int offsets(int64_t from, int64_t to) {
    st_.tok_start.clear();
    st_.tok_end.clear();
    auto& rs = st_.resume;
    auto it = std::upper_bound(rs.begin(), rs.end(), from,
                               [](int64_t p, const ResumePoint& r) { return p < r.pos; });
    const ResumePoint r = *(it - 1);
    const auto& cls = st_.byte_class;
    int i = r.off;
    for (int64_t pos = r.pos; pos <= to; ++pos) {
      int s = -1;
      while (i < n_) {
        const unsigned char b = z_[i];
        if (cls[b] == 1) {
          s = i++;
          break;
        }
        if (cls[b] == 0) {
          ++i;
          continue;
        }
        const int k = i;
        const uint32_t c = read_char(z_, n_, i);
        if (st_.classify(c, z_ + k, i - k) & kStarts) {
          s = k;
          break;
        }
      }
      if (s < 0) break;
      int e = i;
      while (i < n_) {
        const unsigned char b = z_[i];
        if (cls[b] == 1) {
          e = ++i;
          continue;
        }
        if (cls[b] == 0) break;
        const int k = i;
        const uint32_t c = read_char(z_, n_, i);
        // A character that does not continue the token is a separator: it is passed over.
        if (!(st_.classify(c, z_ + k, i - k) & kContinues)) break;
        e = i;
      }
      if (pos >= from) {
        st_.tok_start.push_back(s);
        st_.tok_end.push_back(e);
      }
    }
    return static_cast<int>(st_.tok_start.size());
  }

 private:
  static constexpr int kResumeEvery = 512;

#if defined(__SSE2__)
  static int popcount64(uint64_t x) {
    x = x - ((x >> 1) & 0x5555555555555555ull);
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
    return static_cast<int>((x * 0x0101010101010101ull) >> 56);
  }

  // 16 × kLanes plain ASCII bytes at i, counted at once; false (nothing done) when they hold
  // other bytes, or a full stop or colon whose white space runs to their end.
  template <int kLanes>
  bool simd_block(int i) {
    constexpr int kBytes = 16 * kLanes;
    uint64_t high = 0, tok = 0, stops = 0, space = 0;
    for (int l = 0; l < kLanes; ++l) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(z_ + i + 16 * l));
      const int shift = 16 * l;
      high |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(v))) << shift;
      // Signed comparisons hold once no byte is above 0x7f: letters and digits are tokens.
      const __m128i digit =
          _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
      const __m128i low = _mm_or_si128(v, _mm_set1_epi8(0x20));
      const __m128i alpha =
          _mm_and_si128(_mm_cmpgt_epi8(low, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(low, _mm_set1_epi8('z' + 1)));
      tok |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(digit, alpha)))) << shift;
      const __m128i stop = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('.')), _mm_cmpeq_epi8(v, _mm_set1_epi8(':')));
      stops |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(stop))) << shift;
    }
    if (high) return false;
    if (stops) {
      for (int l = 0; l < kLanes; ++l) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(z_ + i + 16 * l));
        const __m128i ws =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'))),
                         _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))));
        space |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(ws))) << (16 * l);
      }
    }
    const uint64_t starts = tok & ~((tok << 1) | (in_token_ ? 1u : 0u));
    const bool first_token = starts && count_ == 0;
    if (stops) {
      // Where each stop's white space ends; a sentence begins there if a token does.
      uint64_t begins = 0;
      for (uint64_t m = stops; m; m &= m - 1) {
        int j = __builtin_ctzll(m) + 1;
        if (j >= kBytes) return false;
        if (!((space >> j) & 1)) continue;
        while (j < kBytes && ((space >> j) & 1)) ++j;
        if (j >= kBytes) return false;
        begins |= uint64_t{1} << j;
      }
      begins &= starts;
      if (first_token) st_.first.push_back(0);
      for (uint64_t m = begins; m; m &= m - 1) {
        const int j = __builtin_ctzll(m);
        const int pos = count_ + popcount64(starts & ((uint64_t{1} << j) - 1));
        if (pos > 0) st_.first.push_back(pos);
      }
    } else if (first_token) {
      st_.first.push_back(0);
    }
    count_ += popcount64(starts);
    in_token_ = (tok >> (kBytes - 1)) & 1;
    return true;
  }
#endif

  // A sentence begins at a token preceded by white space after a full stop or a colon.
  void begin_token() {
    if (!in_token_) {
      const int pos = count_++;
      if (pos == 0 || sent_ == 2) st_.first.push_back(pos);
      in_token_ = true;
    }
    sent_ = 0;
  }
  void note_resume(int i) {
    if (!in_token_ && i >= next_resume_ && i < n_) {
      st_.resume.push_back({i, count_});
      next_resume_ = i + kResumeEvery;
    }
  }

  SnippetState& st_;
  const unsigned char* z_ = nullptr;
  int n_ = 0;
  int i_ = 0;
  int count_ = 0;
  bool in_token_ = false;
  int sent_ = 0;  // 1 after a full stop or colon, 2 once white space followed it
  int next_resume_ = 0;
};

// The coalesced hits of one column, in order: overlapping hits read as one.
struct HitIter {
  const std::vector<PhraseHit>* inst;
  const std::vector<int>* colinst;
  const std::vector<int>* size;
  size_t next = 0;
  int start = -1, end = -1;

  void advance() {
    start = end = -1;
    while (next < colinst->size()) {
      const PhraseHit& in = (*inst)[(*colinst)[next]];
      int e = in.off - 1 + (*size)[in.phrase];
      if (start < 0) {
        start = in.off;
        end = e;
      } else if (in.off <= end) {
        if (e > end) end = e;
      } else {
        break;
      }
      ++next;
    }
  }
};


// Appends as snippet() does: a negative length reads to the terminator, and a piece stops
// at its first NUL byte.
void append(std::string& out, const char* z, int64_t n) {
  if (n < 0) {
    out.append(z);
    return;
  }
  const void* nul = std::memchr(z, 0, static_cast<size_t>(n));
  out.append(z, nul ? static_cast<const char*>(nul) - z : static_cast<size_t>(n));
}

// The texts of a row's columns; a null pointer for NULL.
using ColumnText = int (*)(void* ctx, int col, const char** z, int* n);

// snippet() over a row whose hits, phrase sizes and column sizes are in the state. Leaves
// the text in st.out and returns SQLITE_OK, *is_null when the chosen column is NULL.
int build(SnippetState& st, int icol, const char* open, const char* close, const char* ellipsis, int ntoken,
          ColumnText column_text, void* text_ctx, bool* is_null) {
  const int ncol = static_cast<int>(st.col_size.size());
  const int nphrase = static_cast<int>(st.phrase_size.size());
  // snippet() allocates one flag per phrase and fails when there is none to allocate.
  if (nphrase <= 0) return SQLITE_NOMEM;
  st.seen.assign(static_cast<size_t>(nphrase), 0);
  *is_null = false;

  // The hits of column c in the index's order; `sorted` when their offsets never go back,
  // which lets a window's hits be found by bisection.
  bool sorted = true;
  auto column_hits = [&](int c) {
    st.colinst.clear();
    sorted = true;
    for (size_t k = 0; k < st.inst.size(); ++k) {
      if (st.inst[k].col != c) continue;
      if (!st.colinst.empty() && st.inst[st.colinst.back()].off > st.inst[k].off) sorted = false;
      st.colinst.push_back(static_cast<int>(k));
    }
  };
  // snippet()'s score of the window of ntoken tokens from pos: 1000 for each phrase seen in
  // it and 1 for each repeat; adj is where the window is moved to centre its hits.
  // `from` is where the previous, not later, window's hits began; windows are scored in
  // order, so with sorted hits this window's first hit is found by walking on from there.
  auto score = [&](int pos, int docsize, int* adj, size_t& from) {
    std::fill(st.seen.begin(), st.seen.end(), 0);
    const int64_t end = static_cast<int64_t>(pos) + ntoken;
    size_t k = 0;
    if (sorted) {
      while (from < st.colinst.size() && st.inst[st.colinst[from]].off < pos) ++from;
      k = from;
    }
    int total = 0, first = -1, last = 0;
    for (; k < st.colinst.size(); ++k) {
      const PhraseHit& in = st.inst[st.colinst[k]];
      if (in.off >= end) {
        if (sorted) break;
        continue;
      }
      if (in.off < pos) continue;
      total += st.seen[in.phrase] ? 1 : 1000;
      st.seen[in.phrase] = 1;
      if (first < 0) first = in.off;
      last = in.off + st.phrase_size[in.phrase];
    }
    if (adj) {
      int64_t a = first - (static_cast<int64_t>(ntoken) - (last - first)) / 2;
      if (a + ntoken > docsize) a = static_cast<int64_t>(docsize) - ntoken;
      if (a < 0) a = 0;
      *adj = static_cast<int>(a);
    }
    return total;
  };

  int rc = SQLITE_OK;
  Scanner scan(st);
  int scanned_col = -1;
  int best_col = icol >= 0 ? icol : 0;
  int best_start = 0, best_score = 0, col_size = 0;
  for (int c = 0; rc == SQLITE_OK && c < ncol; ++c) {
    if (icol >= 0 && icol != c) continue;
    const char* doc = nullptr;
    int ndoc = 0;
    rc = column_text(text_ctx, c, &doc, &ndoc);
    if (rc != SQLITE_OK) break;
    scan.reset(doc, ndoc);
    scanned_col = c;
    const int docsize = st.col_size[c];
    column_hits(c);
    if (st.colinst.empty()) continue;
    int max_off = 0;
    for (int k : st.colinst) max_off = std::max(max_off, st.inst[k].off);
    // Sentence starts are needed only up to the last hit.
    scan.count_to(max_off);
    size_t hit_from = 0, sentence_from = 0, jj = 0;
    for (size_t h = 0; h < st.colinst.size(); ++h) {
      const int io = st.inst[st.colinst[h]].off;
      if (io > docsize) {
        rc = SQLITE_CORRUPT_VTAB;
        break;
      }
      int adj = 0;
      int s = score(io, docsize, &adj, hit_from);
      if (s > best_score) {
        best_score = s;
        best_col = c;
        best_start = adj;
        col_size = docsize;
      }
      const auto& first = st.first;
      if (!first.empty() && docsize > ntoken) {
        // The last sentence start at or before the hit; starts and (sorted) hits only ever
        // increase, so it is walked to from the previous hit's.
        if (!sorted) jj = 0;
        while (jj + 1 < first.size() && first[jj + 1] <= io) ++jj;
        if (first[jj] < io) {
          s = score(first[jj], docsize, nullptr, sentence_from) + (first[jj] == 0 ? 120 : 100);
          if (s > best_score) {
            best_score = s;
            best_col = c;
            best_start = first[jj];
            col_size = docsize;
          }
        }
      }
    }
  }

  const char* zin = nullptr;
  int nin = 0;
  if (rc == SQLITE_OK) rc = column_text(text_ctx, best_col, &zin, &nin);
  if (rc == SQLITE_OK && col_size == 0) {
    if (best_col < 0 || best_col >= ncol) return SQLITE_RANGE;
    col_size = st.col_size[best_col];
  }
  if (rc != SQLITE_OK) return rc;
  std::string& out = st.out;
  out.clear();
  if (!zin) {
    *is_null = true;
    return SQLITE_OK;
  }
  column_hits(best_col);
  HitIter it{&st.inst, &st.colinst, &st.phrase_size};
  it.advance();
  const int64_t range_start = best_start;
  const int64_t range_end = static_cast<int64_t>(best_start) + ntoken - 1;
  const bool ranged = range_end > 0;
  if (best_start > 0) append(out, ellipsis, -1);
  while (it.start >= 0 && it.start < best_start) it.advance();

  if (scanned_col != best_col || scan.text() != zin) scan.reset(zin, nin);
  int64_t off = 0;
  const int64_t from = ranged ? range_start : 0;
  const int found = scan.offsets(from, ranged ? range_end : INT64_MAX);
  for (int64_t pos = from; pos < from + found; ++pos) {
    const int s = st.tok_start[pos - from], e = st.tok_end[pos - from];
    if (ranged && range_start && pos == range_start) off = s;
    if (pos == it.start) {
      append(out, zin + off, s - off);
      append(out, open, -1);
      off = s;
    }
    if (pos == it.end) {
      if (range_end != 0 && it.start < range_start) append(out, open, -1);
      append(out, zin + off, e - off);
      append(out, close, -1);
      off = e;
      it.advance();
    }
    if (ranged && pos == range_end) {
      append(out, zin + off, e - off);
      off = e;
      if (pos >= it.start && pos < it.end) append(out, close, -1);
    }
  }
  if (range_end >= col_size - 1)
    append(out, zin + off, nin - off);
  else
    append(out, ellipsis, -1);
  return SQLITE_OK;
}

const char* value_text(sqlite3_value* v) {
  const char* z = reinterpret_cast<const char*>(sqlite3_value_text(v));
  return z ? z : "";
}

struct ApiRow {
  const Fts5ExtensionApi* api;
  Fts5Context* fts;
};

int api_column_text(void* ctx, int col, const char** z, int* n) {
  auto* r = static_cast<ApiRow*>(ctx);
  *z = nullptr;
  *n = 0;
  return r->api->xColumnText(r->fts, col, z, n);
}

// Reads the row's hits, phrase sizes and column sizes from the index into the state.
int gather(SnippetState& st, const Fts5ExtensionApi* api, Fts5Context* fts) {
  const int ncol = api->xColumnCount(fts);
  st.col_size.assign(static_cast<size_t>(ncol), 0);
  for (int c = 0; c < ncol; ++c) {
    int rc = api->xColumnSize(fts, c, &st.col_size[c]);
    if (rc != SQLITE_OK) return rc;
  }
  const int nphrase = api->xPhraseCount(fts);
  st.phrase_size.resize(static_cast<size_t>(std::max(nphrase, 0)));
  for (int p = 0; p < nphrase; ++p) st.phrase_size[p] = api->xPhraseSize(fts, p);
  int ninst = 0;
  int rc = api->xInstCount(fts, &ninst);
  st.inst.clear();
  for (int k = 0; rc == SQLITE_OK && k < ninst; ++k) {
    PhraseHit in{};
    rc = api->xInst(fts, k, &in.phrase, &in.col, &in.off);
    st.inst.push_back(in);
  }
  return rc;
}

void snippet_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int nval,
                      sqlite3_value** args) {
  if (nval != 5) {
    sqlite3_result_error(ctx, "wrong number of arguments to function tq_snippet()", -1);
    return;
  }
  SnippetState& st = *static_cast<SnippetState*>(api->xUserData(fts));
  if (!st.ready()) {
    sqlite3_result_error(ctx, kTokenizerRefused, -1);
    return;
  }
  int rc = gather(st, api, fts);
  ApiRow row{api, fts};
  bool is_null = false;
  if (rc == SQLITE_OK)
    rc = build(st, sqlite3_value_int(args[0]), value_text(args[1]), value_text(args[2]), value_text(args[3]),
               sqlite3_value_int(args[4]), api_column_text, &row, &is_null);
  if (rc != SQLITE_OK)
    sqlite3_result_error_code(ctx, rc);
  else if (is_null)
    sqlite3_result_null(ctx);
  else
    sqlite3_result_text(ctx, st.out.data(), static_cast<int>(st.out.size()), SQLITE_TRANSIENT);
}

// tq_hits(table): the row's column sizes, phrase sizes and hits as 32-bit integers, for a
// snippet built after the statement: [columns, sizes..., phrases, sizes..., hits,
// (phrase, column, offset)...].
void hits_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int nval, sqlite3_value**) {
  if (nval != 0) {
    sqlite3_result_error(ctx, "wrong number of arguments to function tq_hits()", -1);
    return;
  }
  SnippetState& st = *static_cast<SnippetState*>(api->xUserData(fts));
  int rc = gather(st, api, fts);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  std::vector<int32_t> v;
  v.reserve(3 + st.col_size.size() + st.phrase_size.size() + 3 * st.inst.size());
  v.push_back(static_cast<int32_t>(st.col_size.size()));
  v.insert(v.end(), st.col_size.begin(), st.col_size.end());
  v.push_back(static_cast<int32_t>(st.phrase_size.size()));
  v.insert(v.end(), st.phrase_size.begin(), st.phrase_size.end());
  v.push_back(static_cast<int32_t>(st.inst.size()));
  for (const PhraseHit& in : st.inst) v.insert(v.end(), {in.phrase, in.col, in.off});
  sqlite3_result_blob(ctx, v.data(), static_cast<int>(v.size() * sizeof(int32_t)), SQLITE_TRANSIENT);
}

void destroy_state(void* p) { delete static_cast<SnippetState*>(p); }

struct TextRow {
  const std::vector<std::optional<std::string_view>>* texts;
};

int stored_column_text(void* ctx, int col, const char** z, int* n) {
  const auto& texts = *static_cast<TextRow*>(ctx)->texts;
  *z = nullptr;
  *n = 0;
  if (col < 0 || static_cast<size_t>(col) >= texts.size()) return SQLITE_RANGE;
  if (texts[col]) {
    *z = texts[col]->data();
    *n = static_cast<int>(texts[col]->size());
  }
  return SQLITE_OK;
}

}  // namespace

Result<SnippetState*> register_snippet(sqlite3* conn) {
  fts5_api* fts = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(conn, "SELECT fts5(?1)", -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(st, 1, &fts, "fts5_api_ptr", nullptr);
    sqlite3_step(st);
  }
  sqlite3_finalize(st);
  if (!fts || fts->iVersion < 2) return make_error("full-text search is not available in this SQLite");
  // One state behind both functions; the index frees it (through the first function's
  // destructor) when the connection closes.
  auto* state = new SnippetState(fts);
  if (fts->xCreateFunction(fts, kSnippetFunction, state, snippet_function, destroy_state) != SQLITE_OK) {
    delete state;
    return make_error("cannot register {}", kSnippetFunction);
  }
  if (fts->xCreateFunction(fts, kHitsFunction, state, hits_function, nullptr) != SQLITE_OK)
    return make_error("cannot register {}", kHitsFunction);
  return state;
}

Result<std::string> search_snippet(SnippetState& st, const std::vector<uint8_t>& hits,
                                   const std::vector<std::optional<std::string_view>>& texts) {
  if (!st.ready()) return make_error("{}", kTokenizerRefused);
  // The hits come from tq_hits on this connection; their counts are still checked against
  // the blob's length before anything is read.
  const size_t words = hits.size() / sizeof(int32_t);
  std::vector<int32_t> v(words);
  if (words) std::memcpy(v.data(), hits.data(), words * sizeof(int32_t));
  size_t at = 0;
  auto take = [&](int32_t& out) {
    if (at >= v.size()) return false;
    out = v[at++];
    return true;
  };
  auto bad = [] { return make_error("the index returned malformed hits"); };
  int32_t ncol = 0, nphrase = 0, ninst = 0;
  if (hits.size() % sizeof(int32_t) || !take(ncol) || ncol < 0 || static_cast<size_t>(ncol) > v.size() - at)
    return bad();
  st.col_size.assign(v.begin() + static_cast<ptrdiff_t>(at), v.begin() + static_cast<ptrdiff_t>(at + ncol));
  at += static_cast<size_t>(ncol);
  if (!take(nphrase) || nphrase < 0 || static_cast<size_t>(nphrase) > v.size() - at) return bad();
  st.phrase_size.assign(v.begin() + static_cast<ptrdiff_t>(at), v.begin() + static_cast<ptrdiff_t>(at + nphrase));
  at += static_cast<size_t>(nphrase);
  if (!take(ninst) || ninst < 0 || static_cast<size_t>(ninst) * 3 != v.size() - at) return bad();
  st.inst.clear();
  for (int32_t k = 0; k < ninst; ++k, at += 3) {
    PhraseHit in{v[at], v[at + 1], v[at + 2]};
    if (in.phrase < 0 || in.phrase >= nphrase) return bad();
    st.inst.push_back(in);
  }
  TextRow row{&texts};
  // The search's snippet: the transcript's, else the notes', else the title's, as the
  // statement COALESCE(NULLIF(snippet(2), ''), NULLIF(snippet(3), ''), snippet(1)) gives.
  for (int col : {2, 3, 1}) {
    bool is_null = false;
    int rc = build(st, col, "<mark>", "</mark>", "\u2026", 12, stored_column_text, &row, &is_null);
    if (rc != SQLITE_OK) return make_error("cannot build a snippet: {}", sqlite3_errstr(rc));
    if (col == 1) return is_null ? std::string() : st.out;
    if (!is_null && !st.out.empty()) return st.out;
  }
  return std::string();
}

}  // namespace tq::db::detail
