#pragma once
// A parameterised statement on a connection. ":name" markers in the text become ODBC
// parameters, bound by value, never pasted into the text. Open fetches the whole result.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/TUniConnection.h"

namespace data {

class TUniParam {
 public:
  explicit TUniParam(std::string name) : name_(std::move(name)) {}
  void AsString(std::string value);   // UTF-8 text
  void AsInteger(std::int32_t value);
  const std::string& Name() const { return name_; }
  // For the query's binding: string or integer, as last set (initially empty string).
  bool IsInteger() const { return isInteger_; }
  const std::string& StringValue() const { return text_; }
  std::int32_t IntegerValue() const { return integer_; }

 private:
  std::string name_;
  bool isInteger_ = false;
  std::string text_;
  std::int32_t integer_ = 0;
};

class TUniField {
 public:
  TUniField(std::string name, std::optional<std::string> value)
      : name_(std::move(name)), value_(std::move(value)) {}
  std::string AsString() const;     // NULL reads as ""
  // NULL reads as 0; text that is no integer throws rtl::EConvertError (as rtl::StrToInt).
  std::int32_t AsInteger() const;
  bool IsNull() const { return !value_; }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  std::optional<std::string> value_;  // every column is fetched as UTF-8 text
};

class TUniQuery {
 public:
  explicit TUniQuery(TUniConnection& connection);
  ~TUniQuery();

  // Sets the statement; blanks at the start and end are trimmed. Parameters are
  // collected in order of first appearance, names matched without regard to case.
  void SetSQL(std::string text);
  const std::string& SQL() const;

  TUniParam& ParamByName(std::string_view name);  // throws rtl::EDatabaseError if unknown
  // Runs the statement and fetches every row, then closes the ODBC cursor at once, so
  // other queries on the connection are free to run. Connects first when the connection
  // is closed. Throws rtl::EDatabaseError.
  void Open();
  void Close();   // discards the result; does nothing when closed
  bool Active() const;
  int RecordCount() const;                              // rows of the open result
  // The first row's column (NULL when there is no row); throws if closed or unknown.
  const TUniField& FieldByName(std::string_view name) const;

 private:
  TUniConnection& connection_;
  std::string sql_;
  std::string odbcSql_;                // sql_ with every :name replaced by ?
  std::vector<TUniParam> params_;
  std::vector<std::size_t> markers_;   // for each ?, its index in params_
  bool active_ = false;
  std::vector<std::string> columns_;
  std::vector<std::vector<TUniField>> rows_;
  std::vector<TUniField> noRow_;       // NULL fields, read when the result has no row
};

}  // namespace data
