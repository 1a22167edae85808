// Keyword search and meeting saves over a large generated store.
//
// Builds a database of TQ_BENCH_MEETINGS (default 10,000) meetings of about TQ_BENCH_WORDS
// (default 5,000) words each, then times search_meetings with 1-3 word queries, the same
// queries as a bare ranked full-text match on the same file, and upsert. Prints p50/p99 of
// each and the ratio of search to the bare match (targets: p50 ratio <= 1.5, p99 ratio <= 3).
// The single statement that builds snippets beside the rank is timed too, on a subset: the
// gap between search and the bare match is almost all snippet building (FTS5 tokenises the
// whole transcript of each returned hit), which the answer-size split makes visible.
// A per-row split then shows what one returned row's snippet costs against the match alone,
// loading the transcript and one bare tokeniser pass over it.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "util/env.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fsys = std::filesystem;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

// A vocabulary of pronounceable made-up words, drawn with a Zipf-like law so that a few
// words are very common and most are rare, as in speech.
class Words {
 public:
  explicit Words(size_t n, uint64_t seed) : rng_(seed) {
    static const char* kSyll[] = {"ka", "lo", "mi", "ne", "ru", "sa", "te", "vo", "dri", "pla",
                                  "an", "or", "quen", "tor", "bel", "gi", "fu", "ze", "yo", "wen"};
    std::mt19937_64 g(seed ^ 0x9e3779b97f4a7c15ULL);
    std::uniform_int_distribution<int> syl(0, 19), len(1, 4);
    while (words_.size() < n) {
      std::string w;
      int k = len(g);
      for (int i = 0; i < k; ++i) w += kSyll[syl(g)];
      words_.push_back(w + std::to_string(words_.size() % 97));
    }
    std::vector<double> weights(n);
    for (size_t i = 0; i < n; ++i) weights[i] = 1.0 / std::pow(static_cast<double>(i + 1), 1.05);
    dist_ = std::discrete_distribution<size_t>(weights.begin(), weights.end());
  }
  const std::string& draw() { return words_[dist_(rng_)]; }
  const std::string& at(size_t rank) const { return words_[rank]; }
  std::string text(size_t count) {
    std::string out;
    out.reserve(count * 8);
    for (size_t i = 0; i < count; ++i) {
      if (i) out += (i % 17 == 0) ? ". " : " ";
      out += draw();
    }
    out += '.';
    return out;
  }
  std::mt19937_64& rng() { return rng_; }

 private:
  std::vector<std::string> words_;
  std::discrete_distribution<size_t> dist_;
  std::mt19937_64 rng_;
};

bool exec(sqlite3* c, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(c, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql, err ? err : "?");
    sqlite3_free(err);
    return false;
  }
  return true;
}

// One pass of the index's tokeniser over a text, handing each token to a callback that does
// nothing: what tokenising costs apart from what snippet() does with the tokens.
int ignore_token(void*, int, const char*, int, int, int) { return SQLITE_OK; }

double tokenise_ms(sqlite3* c, const std::string& text, int reps) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(c, "SELECT fts5(?1)", -1, &st, nullptr);
  sqlite3_bind_pointer(st, 1, &api, "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  sqlite3_finalize(st);
  void* user = nullptr;
  fts5_tokenizer tok{};
  if (!api || api->xFindTokenizer(api, "unicode61", &user, &tok) != SQLITE_OK) return 0.0;
  const char* args[] = {"remove_diacritics", "2"};
  Fts5Tokenizer* t = nullptr;
  if (tok.xCreate(user, args, 2, &t) != SQLITE_OK) return 0.0;
  auto t0 = Clock::now();
  for (int i = 0; i < reps; ++i)
    tok.xTokenize(t, nullptr, FTS5_TOKENIZE_AUX, text.data(), static_cast<int>(text.size()), ignore_token);
  double ms = ms_since(t0) / reps;
  tok.xDelete(t);
  return ms;
}

}  // namespace

int main() {
  const int64_t n_meetings = tq::env::get_int("TQ_BENCH_MEETINGS").value_or(10000);
  const int64_t n_words = tq::env::get_int("TQ_BENCH_WORDS").value_or(5000);
  const int n_queries = 200;
  const int n_upserts = 100;

  // TQ_BENCH_DB names a file to keep (and reuse when it is already filled).
  std::string keep = tq::env::get("TQ_BENCH_DB").value_or("");
  fsys::path dir;
  std::string path = keep;
  if (keep.empty()) {
    std::string tmpl = (fsys::temp_directory_path() / "tq-bench-db-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 1;
    dir = tmpl;
    path = (dir / "quennet.sqlite").string();
  }
  const bool reuse = !keep.empty() && fsys::exists(keep);

  auto t_open = Clock::now();
  auto opened = tq::db::Db::open(path);
  double open_ms = ms_since(t_open);
  if (!opened.ok()) {
    std::fprintf(stderr, "open: %s\n", opened.error().chain().c_str());
    return 1;
  }
  tq::db::Db db = std::move(opened).value();
  Words words(100000, 42);

  // Bulk fill in one transaction with the same rows upsert writes: saving 10,000 meetings one
  // commit at a time would only measure the disk's flush rate.
  auto t_fill = Clock::now();
  if (!reuse) {
    sqlite3* c = db.raw();
    exec(c, "BEGIN");
    sqlite3_stmt* ins_m = nullptr;
    sqlite3_stmt* ins_f = nullptr;
    sqlite3_prepare_v2(c,
                       "INSERT INTO meetings (id, title, started_at, ended_at, transcript, raw_notes, "
                       "enhanced_notes, linked_event_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL)",
                       -1, &ins_m, nullptr);
    sqlite3_prepare_v2(c, "INSERT INTO meetings_fts (meeting_id, title, transcript, notes) VALUES (?1, ?2, ?3, ?4)",
                       -1, &ins_f, nullptr);
    for (int64_t i = 0; i < n_meetings; ++i) {
      std::string id = "m" + std::to_string(i);
      std::string title = words.text(4);
      std::string transcript = words.text(static_cast<size_t>(n_words));
      std::string notes = words.text(120);
      std::string indexed = tq::db::fts_notes_text(notes, "");
      sqlite3_bind_text(ins_m, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins_m, 2, title.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(ins_m, 3, 1'700'000'000 + i * 3600);
      sqlite3_bind_int64(ins_m, 4, 1'700'000'000 + i * 3600 + 1800);
      sqlite3_bind_text(ins_m, 5, transcript.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins_m, 6, "", -1, SQLITE_STATIC);
      sqlite3_bind_text(ins_m, 7, notes.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins_f, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins_f, 2, title.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins_f, 3, transcript.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins_f, 4, indexed.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(ins_m) != SQLITE_DONE || sqlite3_step(ins_f) != SQLITE_DONE) {
        std::fprintf(stderr, "fill: %s\n", sqlite3_errmsg(c));
        return 1;
      }
      sqlite3_reset(ins_m);
      sqlite3_reset(ins_f);
    }
    sqlite3_finalize(ins_m);
    sqlite3_finalize(ins_f);
    exec(c, "COMMIT");
  }
  double fill_ms = ms_since(t_fill);

  // Queries of 1-3 words, each word's frequency rank drawn log-uniformly from 50 to 100,000:
  // from words most meetings hold to names and terms only a few meetings hold.
  std::vector<std::string> queries;
  std::uniform_real_distribution<double> log_rank(std::log(50.0), std::log(99999.0));
  std::uniform_int_distribution<size_t> nwords(1, 3);
  for (int i = 0; i < n_queries; ++i) {
    std::string q;
    size_t k = nwords(words.rng());
    for (size_t j = 0; j < k; ++j) {
      if (j) q += ' ';
      q += words.at(static_cast<size_t>(std::exp(log_rank(words.rng()))));
    }
    queries.push_back(q);
  }
  auto bare_expr = [](const std::string& q) {
    std::string e;
    size_t start = 0;
    while (start < q.size()) {
      size_t end = q.find(' ', start);
      if (end == std::string::npos) end = q.size();
      if (!e.empty()) e += " AND ";
      e += '"' + q.substr(start, end - start) + '"';
      start = end + 1;
    }
    return e;
  };

  sqlite3_stmt* bare = nullptr;
  sqlite3_prepare_v2(db.raw(),
                     "SELECT meeting_id FROM meetings_fts WHERE meetings_fts MATCH ?1 "
                     "ORDER BY bm25(meetings_fts, 10.0, 1.0, 4.0) LIMIT ?2",
                     -1, &bare, nullptr);
  auto run_bare = [&](const std::string& expr) {
    sqlite3_bind_text(bare, 1, expr.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(bare, 2, 50);
    size_t rows = 0;
    while (sqlite3_step(bare) == SQLITE_ROW) {
      (void)sqlite3_column_text(bare, 0);
      ++rows;
    }
    sqlite3_reset(bare);
    return rows;
  };

  // Warm the page cache, then time both interleaved.
  for (size_t i = 0; i < queries.size() && i < 40; ++i) {
    (void)db.search_meetings(queries[i], 50);
    run_bare(bare_expr(queries[i]));
  }
  std::vector<double> t_search, t_bare, t_few, t_many;
  size_t hits_total = 0;
  for (const auto& q : queries) {
    std::string expr = bare_expr(q);
    auto t0 = Clock::now();
    auto r = db.search_meetings(q, 50);
    t_search.push_back(ms_since(t0));
    if (!r.ok()) {
      std::fprintf(stderr, "search %s: %s\n", q.c_str(), r.error().message().c_str());
      return 1;
    }
    hits_total += r->size();
    (r->size() < 10 ? t_few : t_many).push_back(t_search.back());
    t0 = Clock::now();
    run_bare(expr);
    t_bare.push_back(ms_since(t0));
  }
  sqlite3_finalize(bare);

  // The single statement that selects the snippets beside the rank, as written out in full,
  // on a subset of the queries (it builds a snippet for every match before sorting, which is
  // slow for common words).
  const int n_single = 20;
  sqlite3_stmt* single = nullptr;
  sqlite3_prepare_v2(db.raw(),
                     "SELECT f.meeting_id, m.title, m.started_at, COALESCE("
                     "NULLIF(snippet(meetings_fts, 2, '<mark>', '</mark>', '…', 12), ''),"
                     "NULLIF(snippet(meetings_fts, 3, '<mark>', '</mark>', '…', 12), ''),"
                     "snippet(meetings_fts, 1, '<mark>', '</mark>', '…', 12)) AS snippet,"
                     "bm25(meetings_fts, 10.0, 1.0, 4.0) AS rank "
                     "FROM meetings_fts f JOIN meetings m ON m.id = f.meeting_id "
                     "WHERE meetings_fts MATCH ?1 ORDER BY rank ASC LIMIT ?2",
                     -1, &single, nullptr);
  std::vector<double> t_single, t_search_sub;
  for (int i = 0; i < n_single && i < n_queries; ++i) {
    std::string expr = bare_expr(queries[static_cast<size_t>(i)]);
    auto t0 = Clock::now();
    sqlite3_bind_text(single, 1, expr.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(single, 2, 50);
    while (sqlite3_step(single) == SQLITE_ROW) (void)sqlite3_column_text(single, 3);
    sqlite3_reset(single);
    t_single.push_back(ms_since(t0));
    t_search_sub.push_back(t_search[static_cast<size_t>(i)]);
  }
  sqlite3_finalize(single);

  // Where a returned row's snippet goes, one row at a time on the caller's connection, over
  // the hits of the same subset: the snippet statement search runs per row, the same match
  // without snippet(), loading the transcript, and one tokeniser pass over it.
  double per_snippet = 0, per_ours = 0, per_match = 0, per_load = 0, per_tokenise = 0;
  size_t per_rows = 0;
  {
    sqlite3* c = db.raw();
    sqlite3_stmt *rk = nullptr, *sn = nullptr, *ours = nullptr, *mo = nullptr, *ld = nullptr;
    sqlite3_prepare_v2(c,
                       "SELECT rowid FROM meetings_fts WHERE meetings_fts MATCH ?1 "
                       "ORDER BY bm25(meetings_fts, 10.0, 1.0, 4.0) LIMIT 50",
                       -1, &rk, nullptr);
    sqlite3_prepare_v2(c,
                       "SELECT COALESCE("
                       "NULLIF(snippet(meetings_fts, 2, '<mark>', '</mark>', '…', 12), ''),"
                       "NULLIF(snippet(meetings_fts, 3, '<mark>', '</mark>', '…', 12), ''),"
                       "snippet(meetings_fts, 1, '<mark>', '</mark>', '…', 12)) "
                       "FROM meetings_fts WHERE meetings_fts MATCH ?1 AND rowid = ?2",
                       -1, &sn, nullptr);
    sqlite3_prepare_v2(c,
                       "SELECT COALESCE("
                       "NULLIF(tq_snippet(meetings_fts, 2, '<mark>', '</mark>', '…', 12), ''),"
                       "NULLIF(tq_snippet(meetings_fts, 3, '<mark>', '</mark>', '…', 12), ''),"
                       "tq_snippet(meetings_fts, 1, '<mark>', '</mark>', '…', 12)) "
                       "FROM meetings_fts WHERE meetings_fts MATCH ?1 AND rowid = ?2",
                       -1, &ours, nullptr);
    sqlite3_prepare_v2(c, "SELECT rowid FROM meetings_fts WHERE meetings_fts MATCH ?1 AND rowid = ?2", -1, &mo,
                       nullptr);
    sqlite3_prepare_v2(c, "SELECT c2 FROM meetings_fts_content WHERE id = ?1", -1, &ld, nullptr);
    auto each_row = [&](sqlite3_stmt* st, const std::string& expr, int64_t rowid) {
      sqlite3_bind_text(st, 1, expr.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 2, rowid);
      while (sqlite3_step(st) == SQLITE_ROW) (void)sqlite3_column_text(st, 0);
      sqlite3_reset(st);
    };
    for (int i = 0; i < n_single && i < n_queries; ++i) {
      std::string expr = bare_expr(queries[static_cast<size_t>(i)]);
      std::vector<int64_t> rowids;
      sqlite3_bind_text(rk, 1, expr.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(rk) == SQLITE_ROW) rowids.push_back(sqlite3_column_int64(rk, 0));
      sqlite3_reset(rk);
      for (int64_t id : rowids) {
        auto t0 = Clock::now();
        each_row(sn, expr, id);
        per_snippet += ms_since(t0);
        t0 = Clock::now();
        each_row(ours, expr, id);
        per_ours += ms_since(t0);
        t0 = Clock::now();
        each_row(mo, expr, id);
        per_match += ms_since(t0);
        t0 = Clock::now();
        sqlite3_bind_int64(ld, 1, id);
        std::string text;
        if (sqlite3_step(ld) == SQLITE_ROW)
          text.assign(reinterpret_cast<const char*>(sqlite3_column_text(ld, 0)),
                      static_cast<size_t>(sqlite3_column_bytes(ld, 0)));
        sqlite3_reset(ld);
        per_load += ms_since(t0);
        per_tokenise += tokenise_ms(c, text, 1);
        ++per_rows;
      }
    }
    sqlite3_finalize(rk);
    sqlite3_finalize(sn);
    sqlite3_finalize(ours);
    sqlite3_finalize(mo);
    sqlite3_finalize(ld);
  }

  std::vector<double> t_upsert;
  for (int i = 0; i < n_upserts; ++i) {
    tq::db::Meeting m;
    // Half replace existing meetings, half add new ones.
    m.id = (i % 2 == 0) ? "m" + std::to_string(i * 7 % n_meetings) : "new" + std::to_string(i);
    m.title = words.text(4);
    m.started_at = 1'800'000'000 + i;
    m.ended_at = m.started_at + 1800;
    m.transcript = words.text(static_cast<size_t>(n_words));
    m.enhanced_notes = words.text(120);
    auto t0 = Clock::now();
    auto st = db.upsert(m);
    t_upsert.push_back(ms_since(t0));
    if (!st.ok()) {
      std::fprintf(stderr, "upsert: %s\n", st.error().message().c_str());
      return 1;
    }
  }

  double s50 = percentile(t_search, 0.5), s99 = percentile(t_search, 0.99);
  double b50 = percentile(t_bare, 0.5), b99 = percentile(t_bare, 0.99);
  double u50 = percentile(t_upsert, 0.5), u99 = percentile(t_upsert, 0.99);
  double ratio = b50 > 0 ? s50 / b50 : 0.0;
  double one50 = percentile(t_single, 0.5), sub50 = percentile(t_search_sub, 0.5);
  std::printf("store: %lld meetings x ~%lld words, filled in %.1f s, file %.0f MiB\n",
              static_cast<long long>(n_meetings), static_cast<long long>(n_words), fill_ms / 1000.0,
              static_cast<double>(fsys::file_size(path)) / (1024.0 * 1024.0));
  std::printf("open (schema, index check%s): %.1f ms\n", reuse ? ", filled file" : ", new file", open_ms);
  std::printf("search_meetings (%d queries, 1-3 words, %.1f hits avg): p50 %.3f ms  p99 %.3f ms\n", n_queries,
              static_cast<double>(hits_total) / n_queries, s50, s99);
  std::printf("  by answer size: <10 hits %zu queries p50 %.3f ms; >=10 hits %zu queries p50 %.3f ms\n",
              t_few.size(), percentile(t_few, 0.5), t_many.size(), percentile(t_many, 0.5));
  std::printf("bare FTS5 MATCH, ranked, no snippet (same):     p50 %.3f ms  p99 %.3f ms\n", b50, b99);
  std::printf("single statement with snippets (first %d):      p50 %.3f ms  (search_meetings on them: p50 %.3f ms)\n",
              n_single, one50, sub50);
  if (per_rows) {
    double n = static_cast<double>(per_rows);
    std::printf("per returned row (%zu rows of the first %d): snippet() %.3f ms, tq_snippet %.3f ms, match alone "
                "%.3f ms, loading the transcript %.3f ms, one tokeniser pass over it %.3f ms\n",
                per_rows, n_single, per_snippet / n, per_ours / n, per_match / n, per_load / n, per_tokenise / n);
  }
  std::printf("upsert (%d, ~%lld words each):                  p50 %.3f ms  p99 %.3f ms\n", n_upserts,
              static_cast<long long>(n_words), u50, u99);
  double ratio99 = b99 > 0 ? s99 / b99 : 0.0;
  std::printf("ratio search/bare p50: %.2f (target <= 1.5) %s; p99: %.2f (target <= 3) %s\n", ratio,
              ratio <= 1.5 ? "MET" : "MISSED", ratio99, ratio99 <= 3.0 ? "MET" : "MISSED");
  std::printf("ratio search/single statement p50: %.2f\n", one50 > 0 ? sub50 / one50 : 0.0);

  if (!dir.empty()) fsys::remove_all(dir);
  return 0;
}
