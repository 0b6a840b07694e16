#pragma once
// UTF-8 <-> UTF-16 for text crossing ODBC as SQL_C_WCHAR (unixODBC's SQLWCHAR is 16 bits).
// Malformed input becomes U+FFFD rather than failing: a name must still show.
#include <string>
#include <string_view>

namespace data {

std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

}  // namespace data
