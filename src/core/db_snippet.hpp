#pragma once
// Snippets of the meeting index exactly as FTS5's snippet() builds them, without its two
// passes of the tokeniser over the whole column, and only for the rows a search returns.
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tq::db::detail {

// tq_snippet(table, column, open, close, ellipsis, tokens): snippet()'s arguments and
// answer, byte for byte, for a table tokenised as the meeting index is ('unicode61
// remove_diacritics 2').
inline constexpr const char* kSnippetFunction = "tq_snippet";
// tq_hits(table): what a snippet needs of the index for the current row, as a blob.
inline constexpr const char* kHitsFunction = "tq_hits";
inline constexpr const char* kTokenizerRefused =
    "snippets need the unicode61 tokeniser with letters and digits as its ASCII token characters";

// A connection's tokeniser, character classes and buffers; owned by the connection.
class SnippetState;

// Registers both functions on the connection; the state lives as long as the connection.
Result<SnippetState*> register_snippet(sqlite3* conn);

// The search snippet of one meeting row: COALESCE(NULLIF(snippet(2), ''), NULLIF(snippet(3),
// ''), snippet(1)) with '<mark>', '</mark>', '…' and 12 tokens, from tq_hits' blob of the row
// and its stored column texts (index order; nullopt for NULL). A NULL answer reads as "".
Result<std::string> search_snippet(SnippetState& st, const std::vector<uint8_t>& hits,
                                   const std::vector<std::optional<std::string_view>>& texts);

}  // namespace tq::db::detail
