/*
 * Turns a statement with named markers into one ODBC can run, runs it and keeps the whole result
 * in memory as text. SetSQL rewrites the text and records which parameter each question mark
 * stands for; Open then hands text, values and that record to a short-lived Execution, which
 * prepares, binds, executes and fetches. Callers set the text first, then the parameter values,
 * then open, because a new text discards both the values and the old result. Reads after Open
 * touch only the copied rows, never the connection. A failed ODBC call goes through
 * Execution::Check to the connection's Fail, which throws.
 */
#include "data/TUniQuery.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "rtl/SysUtils.h"
#include "data/TDataStats.h"
#include "data/TUniConnectionImpl.h"
#include "data/Utf16.h"

namespace data {
namespace {

// Compares byte by byte, so a letter of several UTF-8 bytes is not folded as one character. The
// sizes are compared first because std::equal reads as many bytes of b as a has. The lambda takes
// unsigned char since std::tolower is undefined for negative values.
bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

bool IsBlank(unsigned char c) { return std::isspace(c) != 0; }
bool IsNameChar(unsigned char c) { return std::isalnum(c) != 0 || c == '_'; }

std::string Trimmed(std::string_view text) {
  std::size_t first = 0;
  std::size_t last = text.size();
  while (first < last && IsBlank(text[first])) ++first;
  while (last > first && IsBlank(text[last - 1])) --last;
  return std::string(text.substr(first, last - first));
}

// Length of the quoted text, comment or bracketed name starting at pos, or 0 when there is none:
// a ":name" inside one of these is text, not a parameter.
std::size_t SkipLength(std::string_view sql, std::size_t pos) {
  const char c = sql[pos];
  // Counts from pos through the end mark itself. Without an end mark the rest of the text is
  // skipped, so an unclosed quote hides every later marker.
  auto until = [&](std::string_view end, std::size_t from) {
    const std::size_t found = sql.find(end, from);
    return found == std::string_view::npos ? sql.size() - pos : found + end.size() - pos;
  };
  if (c == '\'' || c == '"') return until(std::string_view(&sql[pos], 1), pos + 1);  // '' re-enters at once
  if (c == '[') return until("]", pos + 1);
  if (sql.compare(pos, 2, "--") == 0) return until("\n", pos + 2);
  if (sql.compare(pos, 2, "/*") == 0) return until("*/", pos + 2);
  return 0;
}

SQLPOINTER Pointer(const void* p) { return const_cast<void*>(p); }

}  // namespace

void TUniParam::AsString(std::string value) {
  isInteger_ = false;
  text_ = std::move(value);
}

void TUniParam::AsInteger(std::int32_t value) {
  isInteger_ = true;
  integer_ = value;
}

std::string TUniField::AsString() const { return value_.value_or(""); }

std::int32_t TUniField::AsInteger() const { return value_ ? rtl::StrToInt(*value_) : 0; }

TUniQuery::TUniQuery(TUniConnection& connection) : connection_(connection) {}

TUniQuery::~TUniQuery() = default;

// Scans once from left to right. For "a = :id OR b = :ID AND c = :n" it yields "a = ? OR b = ? AND
// c = ?", params_ id and n, and markers_ 0, 0, 1: a repeated name shares one value but gets its
// own question mark. References from ParamByName end here, as params_ is rebuilt.
void TUniQuery::SetSQL(std::string text) {
  Close();
  sql_ = Trimmed(text);
  odbcSql_.clear();
  params_.clear();
  markers_.clear();
  for (std::size_t pos = 0; pos < sql_.size();) {
    if (const std::size_t skip = SkipLength(sql_, pos)) {
      odbcSql_.append(sql_, pos, skip);
      pos += skip;
      continue;
    }
    std::size_t end = pos + 1;
    // "::" is a literal colon, never a marker.
    if (sql_[pos] == ':' && end < sql_.size() && sql_[end] == ':') {
      odbcSql_ += "::";
      pos += 2;
      continue;
    }
    while (sql_[pos] == ':' && end < sql_.size() && IsNameChar(sql_[end])) ++end;
    // No name was read: an ordinary character, or a colon with no name character after it, is
    // copied as it stands.
    if (end == pos + 1) {
      odbcSql_ += sql_[pos++];
      continue;
    }
    const std::string_view name(&sql_[pos + 1], end - pos - 1);
    auto found = std::find_if(params_.begin(), params_.end(), [&](const TUniParam& p) { return SameText(p.Name(), name); });
    if (found == params_.end()) found = params_.insert(params_.end(), TUniParam(std::string(name)));
    markers_.push_back(static_cast<std::size_t>(found - params_.begin()));
    odbcSql_ += '?';
    pos = end;
  }
}

const std::string& TUniQuery::SQL() const { return sql_; }

TUniParam& TUniQuery::ParamByName(std::string_view name) {
  for (auto& p : params_) {
    if (SameText(p.Name(), name)) return p;
  }
  throw rtl::EDatabaseError("Parameter '" + std::string(name) + "' not found");
}

bool TUniQuery::Active() const { return active_; }

int TUniQuery::RecordCount() const { return active_ ? static_cast<int>(rows_.size()) : 0; }

void TUniQuery::Close() {
  active_ = false;
  columns_.clear();
  rows_.clear();
  noRow_.clear();
}

// The reference points into the stored result, so it ends with the next Close, Open or SetSQL.
// When two columns share a name, the first one is found.
const TUniField& TUniQuery::FieldByName(std::string_view name) const {
  if (!active_) throw rtl::EDatabaseError("Cannot read field '" + std::string(name) + "': the query is closed");
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (SameText(columns_[i], name)) return rows_.empty() ? noRow_[i] : rows_.front()[i];
  }
  throw rtl::EDatabaseError("Field '" + std::string(name) + "' not found");
}

namespace {

// One run of a statement: its handle, the bound values it reads, and the fetch.
class Execution {
 public:
  explicit Execution(TUniConnection::Impl& connection)
      : connection_(connection), api_(connection.Api()), statement_(connection) {
    // A link that goes silent must not hold this thread, and the database worker it runs on, forever.
    const int timeout = connection.driver.StatementTimeout(connection.settings.queryTimeoutSeconds);
    if (timeout > 0) {
      // ODBC takes this attribute's number in the pointer argument itself, not through an address.
      Check(api_.SetStmtAttr(H(), SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(timeout)),
                             0),
            "SQLSetStmtAttr");
    }
  }

  void Check(SQLRETURN rc, const char* call) {
    if (!Failed(rc)) return;
    // Read first, because the diagnostics belong to the handle and are gone once it is freed.
    OdbcDiagnostics d = ReadDiagnostics(api_, SQL_HANDLE_STMT, statement_.Get(), call);
    // The statement goes before its connection can.
    statement_.Reset();
    connection_.Fail(std::move(d), true);
  }

  void Run(const std::string& sql, const std::vector<TUniParam>& params, const std::vector<std::size_t>& markers) {
    std::string text = sql;
    Check(api_.Prepare(H(), reinterpret_cast<SQLCHAR*>(text.data()), static_cast<SQLINTEGER>(text.size())), "SQLPrepare");
    // Buffers must stay where they are until SQLExecute has read them.
    texts_.reserve(markers.size());
    // ODBC keeps the addresses given to SQLBindParameter and reads them at execution. Growing one
    // of these vectors during the loop would move its values and leave earlier parameters pointing
    // at freed memory. The marker count is an upper bound for both kinds.
    integers_.reserve(markers.size());
    lengths_.resize(markers.size());
    for (std::size_t i = 0; i < markers.size(); ++i) Bind(static_cast<SQLUSMALLINT>(i + 1), params[markers[i]], i);
    Check(api_.Execute(H()), "SQLExecute");
  }

  std::vector<std::string> Columns() {
    SQLSMALLINT count = 0;
    Check(api_.NumResultCols(H(), &count), "SQLNumResultCols");
    std::vector<std::string> names;
    for (SQLUSMALLINT c = 1; c <= count; ++c) {
      // Column names are short; one that is not is read again at its full length.
      std::vector<SQLCHAR> name(256);
      SQLSMALLINT length = 0, type = 0, digits = 0, nullable = 0;
      SQLULEN size = 0;
      auto describe = [&] {
        Check(api_.DescribeCol(H(), c, name.data(), static_cast<SQLSMALLINT>(name.size()), &length, &type, &size,
                             &digits, &nullable),
              "SQLDescribeCol");
      };
      describe();
      // The reported length leaves out the terminator: 255 characters fit in the 256 bytes, while
      // 256 lead to a second call with 257.
      if (static_cast<std::size_t>(length) >= name.size()) {
        name.resize(static_cast<std::size_t>(length) + 1);
        describe();
      }
      names.emplace_back(reinterpret_cast<const char*>(name.data()), static_cast<std::size_t>(length));
    }
    return names;
  }

  // Fetches the next row as text, or returns false after the last one.
  bool Fetch(const std::vector<std::string>& columns, std::vector<TUniField>& row) {
    const SQLRETURN rc = api_.Fetch(H());
    if (rc == SQL_NO_DATA) return false;
    Check(rc, "SQLFetch");
    row.clear();
    // Columns are read once each and in ascending order, which many drivers demand of SQLGetData.
    for (std::size_t c = 0; c < columns.size(); ++c) {
      row.emplace_back(columns[c], Text(static_cast<SQLUSMALLINT>(c + 1)));
    }
    return true;
  }

 private:
  SQLHSTMT H() const { return statement_.Get(); }

  // The number counts from 1 as ODBC does, the slot from 0. The length is in bytes but the column
  // size in UTF-16 units: "abc" gives 6 and 3, an empty text 0 and 1.
  void Bind(SQLUSMALLINT number, const TUniParam& p, std::size_t slot) {
    if (p.IsInteger()) {
      integers_.push_back(p.IntegerValue());
      lengths_[slot] = 0;
      Check(api_.BindParameter(H(), number, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0,
                             Pointer(&integers_.back()), 0, &lengths_[slot]),
            "SQLBindParameter");
      return;
    }
    const std::u16string& text = texts_.emplace_back(Utf8ToUtf16(p.StringValue()));
    const auto bytes = static_cast<SQLLEN>(text.size() * sizeof(char16_t));
    lengths_[slot] = bytes;
    // A column size of 0 is refused by some drivers, also for an empty text.
    const SQLULEN columnSize = std::max<SQLULEN>(text.size(), 1);
    Check(api_.BindParameter(H(), number, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, columnSize, 0,
                           Pointer(text.data()), bytes, &lengths_[slot]),
          "SQLBindParameter");
  }

  // A column as UTF-8 text, read as UTF-16 in pieces of any length; nothing for NULL.
  std::optional<std::string> Text(SQLUSMALLINT column) {
    constexpr std::size_t kPieceChars = 512;
    std::u16string value;
    char16_t piece[kPieceChars + 1];
    for (;;) {
      SQLLEN length = 0;
      const SQLRETURN rc = api_.GetData(H(), column, SQL_C_WCHAR, piece, sizeof piece, &length);
      if (rc == SQL_NO_DATA) break;
      Check(rc, "SQLGetData");
      if (length == SQL_NULL_DATA) return std::nullopt;
      // The length is what remained before this call, in bytes. A text of 700 units reports 1400,
      // above 1024, so 512 are taken; the next call reports 376 and adds the last 188.
      const bool more = length == SQL_NO_TOTAL || static_cast<std::size_t>(length) > kPieceChars * sizeof(char16_t);
      value.append(piece, more ? kPieceChars : static_cast<std::size_t>(length) / sizeof(char16_t));
      if (!more) break;
    }
    // Converted only when whole, since a surrogate pair may be split between two pieces.
    return Utf16ToUtf8(value);
  }

  TUniConnection::Impl& connection_;
  const OdbcApi& api_;
  TUniConnection::Impl::TStatement statement_;
  // Each value goes to the list of its kind, so only lengths_ is indexed by marker.
  std::vector<std::u16string> texts_;
  std::vector<std::int32_t> integers_;
  std::vector<SQLLEN> lengths_;
};

}  // namespace

void TUniQuery::Open() {
  Close();
  if (sql_.empty()) throw rtl::EDatabaseError("The query has no SQL text");
  // Like the components this layer stands in for, a query connects its connection on demand.
  connection_.SetConnected(true);
  // Filled apart from the members, so a failure midway leaves the query closed and empty.
  std::vector<std::string> columns;
  std::vector<std::vector<TUniField>> rows;
  try {
    // Lives only in this block: its statement handle is freed before the result is published, and
    // also when a call throws.
    Execution run(connection_.impl());
    run.Run(odbcSql_, params_, markers_);
    columns = run.Columns();
    for (std::vector<TUniField> row; run.Fetch(columns, row);) rows.push_back(std::move(row));
  } catch (const rtl::EDatabaseError&) {
    TDataStats::queryFailures.fetch_add(1, std::memory_order_relaxed);
    throw;
  }
  for (const auto& name : columns) noRow_.emplace_back(name, std::nullopt);
  columns_ = std::move(columns);
  rows_ = std::move(rows);
  active_ = true;
}

}  // namespace data
