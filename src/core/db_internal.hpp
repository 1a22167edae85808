#pragma once
// Statement helpers shared by the sources of the db module; not for other modules.
#include <sqlite3.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::db::detail {

// One bound parameter. Constructors are explicit per type so that integer, boolean and text
// arguments never convert into one another by accident.
struct Param {
  enum class Kind { Null, Int, Real, Text, Blob };
  Kind kind = Kind::Null;
  int64_t i = 0;
  double r = 0.0;
  std::string_view s;  // text, or blob bytes

  Param() = default;
  Param(std::nullptr_t) {}  // NOLINT
  Param(int64_t v) : kind(Kind::Int), i(v) {}  // NOLINT
  Param(int v) : kind(Kind::Int), i(v) {}  // NOLINT
  Param(bool v) : kind(Kind::Int), i(v ? 1 : 0) {}  // NOLINT
  Param(double v) : kind(Kind::Real), r(v) {}  // NOLINT
  Param(std::string_view v) : kind(Kind::Text), s(v) {}  // NOLINT
  Param(const std::string& v) : kind(Kind::Text), s(v) {}  // NOLINT
  Param(const char* v) : kind(Kind::Text), s(v) {}  // NOLINT
  static Param blob(const std::vector<uint8_t>& bytes) {
    Param p;
    p.kind = Kind::Blob;
    p.s = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return p;
  }
  template <typename T>
  static Param opt(const std::optional<T>& v) {
    return v ? Param(*v) : Param();
  }
};

Error sqlite_error(sqlite3* conn);

// Every connection to the file maps it for reading, up to the most SQLite is built to map:
// reads then cost no copy a page (the meeting list and search read whole transcripts).
inline constexpr const char* kMapPragma = "PRAGMA mmap_size = 2147418112";

// A record's JSON object, or the array of its values in key order (exactly as many as keys).
Result<Json> as_object(const Json& v, std::initializer_list<const char*> keys, std::string_view what);

// Typed access to the current row. Every getter fails on a NULL or on a value of another
// storage class (the only conversion is integer to float for real()).
class Row {
 public:
  explicit Row(sqlite3_stmt* s) : s_(s) {}
  Result<std::string> text(int col) const;
  // The same checks, without a copy; valid until the statement steps or resets.
  Result<std::string_view> text_view(int col) const;
  Result<std::optional<std::string_view>> opt_text_view(int col) const;
  Result<std::optional<std::string>> opt_text(int col) const;
  Result<int64_t> int64(int col) const;
  Result<std::optional<int64_t>> opt_int64(int col) const;
  Result<double> real(int col) const;
  Result<bool> boolean(int col) const;
  Result<std::vector<uint8_t>> blob(int col) const;

 private:
  Error type_error(int col) const;
  bool is_null(int col) const;
  sqlite3_stmt* s_;
};

class Stmt {
 public:
  static Result<Stmt> prepare(sqlite3* conn, std::string_view sql);
  Stmt(Stmt&& o) noexcept : conn_(o.conn_), s_(std::exchange(o.s_, nullptr)) {}
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  Status bind(std::initializer_list<Param> params);
  // True while a row is ready, false when done.
  Result<bool> step();
  Row row() const { return Row(s_); }
  // Ready to bind and step again.
  void reset() { sqlite3_reset(s_); }

 private:
  Stmt(sqlite3* conn, sqlite3_stmt* s) : conn_(conn), s_(s) {}
  sqlite3* conn_;
  sqlite3_stmt* s_;
};

// Runs one statement to completion; returns the number of rows it changed.
Result<int64_t> execute(sqlite3* conn, std::string_view sql, std::initializer_list<Param> params = {});

// Maps every row; fails as a whole at the first row that cannot be mapped.
template <typename T, typename F>
Result<std::vector<T>> query(sqlite3* conn, std::string_view sql, std::initializer_list<Param> params, F map) {
  TQ_TRY_ASSIGN(Stmt st, Stmt::prepare(conn, sql));
  TQ_TRY(st.bind(params));
  std::vector<T> out;
  for (;;) {
    TQ_TRY_ASSIGN(bool more, st.step());
    if (!more) break;
    TQ_TRY_ASSIGN(T v, map(st.row()));
    out.push_back(std::move(v));
  }
  return out;
}

// The first row mapped, or none.
template <typename T, typename F>
Result<std::optional<T>> query_one(sqlite3* conn, std::string_view sql, std::initializer_list<Param> params,
                                   F map) {
  TQ_TRY_ASSIGN(Stmt st, Stmt::prepare(conn, sql));
  TQ_TRY(st.bind(params));
  TQ_TRY_ASSIGN(bool more, st.step());
  if (!more) return std::optional<T>();
  TQ_TRY_ASSIGN(T v, map(st.row()));
  return std::optional<T>(std::move(v));
}

}  // namespace tq::db::detail
