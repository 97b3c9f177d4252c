// Tables of records in files, for bulk import and export: CSV (a header row
// naming the columns, then one row per record) and JSON (an array of
// objects with the same names).  Values are UTF-8 text; numbers in JSON are
// taken as their decimal text.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace qvadmin {

struct TableRow {
  int line = 0;  // CSV: the line the row starts on; JSON: the element's number from 1
  std::map<std::string, std::string> values;  // column -> value, only the columns given
};

struct TableFile {
  std::vector<std::string> columns;  // CSV: as in the header row; JSON: every name seen
  std::vector<TableRow> rows;
  std::vector<std::string> errors;   // "line 7: ..." - a file with errors is not used
};

enum class TableFormat { kCsv, kJson };

// The format of a file name: ".json" (any letter case) is JSON, else CSV.
TableFormat FormatOfName(const std::string& path);

// Reads a table; a file larger than 16 MiB, a CSV row of other length than
// its header, or JSON that is not an array of flat objects is an error.  The
// row terminators of CSV may be LF or CR LF; a UTF-8 byte order mark is
// skipped.
TableFile ReadTable(const std::string& path, TableFormat format);
TableFile ParseTable(const std::string& text, TableFormat format);

// The text of a table in `columns` order.  CSV: CR LF line ends, fields
// quoted where they hold a comma, a quote, a line break or blanks at an end.
std::string WriteTable(const std::vector<std::string>& columns,
                       const std::vector<std::map<std::string, std::string>>& rows, TableFormat format);

}  // namespace qvadmin
