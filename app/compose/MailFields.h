// The fields of each recipient's own mail, from a table a spreadsheet
// program exports: Farnpost.CSV beside the control file (or a file named on
// the command line). A header row names the columns; every further row
// belongs to the recipient in its address column ("email", else the first
// column that holds addresses).
//
// Read by RFC 4180: fields in double quotes may hold the separator, line
// breaks and doubled quotes. The separator is "," or ";" (spreadsheets in
// countries with a decimal comma write ";"), told from the header row. The
// bytes are UTF-8, with or without a byte-order mark, or else windows-1252,
// as the mail text may be; every value comes back as UTF-8.
#pragma once

#include "platform/Exceptions.h"

#include <cstddef>
#include <string>
#include <vector>

namespace mailfields {

inline constexpr const char* FileName = "Farnpost.CSV";
// A table of a few thousand recipients is far smaller; a file named by
// mistake cannot fill the memory.
inline constexpr std::size_t MaxBytes = 16 << 20;

class EMailFields : public Exception {
public:
  using Exception::Exception;
};

struct Row {
  int Line = 0; // of the file, where the row begins
  std::string Address;
  std::vector<std::string> Values; // one for each column, "" where the row ends early
};

struct Table {
  std::string Name; // as the findings name the file
  std::vector<std::string> Columns;
  int AddressColumn = 0;
  std::vector<Row> Rows; // rows of nothing but empty fields are left out
  // "line N: ...": rows that do not fit the header row.
  std::vector<std::string> Findings;

  // The column of this name, or -1.
  int Column(const std::string& name) const;
};

// The table in the file at path, named name in texts. Raises EMailFields
// when it cannot be read, is no text, has no header row, ends inside
// quotes, or has no column of addresses.
Table Read(const std::string& path, const std::string& name);
// The table in these bytes.
Table Parse(std::string bytes, const std::string& name);

} // namespace mailfields
