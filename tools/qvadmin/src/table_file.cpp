/*
 * Turns the text of a CSV or JSON file into named columns and rows, and turns such rows back into
 * text. ReadTable loads the bytes and hands them to ParseTable, which picks ParseCsv or ParseJson;
 * both fill the same TableFile, so a caller need not care which format it came from. Problems are
 * collected in its errors list rather than thrown, and good rows may stand beside them, so errors
 * must be looked at before the rows are used. WriteTable is the way back, with quoting for the
 * characters that the CSV parser treats specially.
 */
#include "table_file.h"

#include <csv.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

namespace qvadmin {
namespace {

// 16 * 1,048,576 = 16,777,216 bytes; a file of exactly this size is still read.
constexpr size_t kMaxTableFile = 16u << 20;

// The state of one CSV parse, fed line by line so that each row knows the
// line it starts on.
struct CsvState {
  int line = 0;
  int row_line = 0;
  std::vector<std::string> fields;
  std::vector<std::vector<std::string>> rows;
  // Parallel to rows: OnRow appends to both, so row_lines[i] belongs to rows[i].
  std::vector<int> row_lines;
};

void OnField(void* data, size_t length, void* state_ptr) {
  auto* state = static_cast<CsvState*>(state_ptr);
  if (state->fields.empty()) state->row_line = state->line;
  state->fields.emplace_back(data ? static_cast<const char*>(data) : "", data ? length : 0);
}

void OnRow(int, void* state_ptr) {
  auto* state = static_cast<CsvState*>(state_ptr);
  if (state->fields.empty()) return;
  state->rows.push_back(std::move(state->fields));
  state->row_lines.push_back(state->row_line);
  // A moved-from vector has no specified content, and OnField takes an empty one as the start of a
  // row, so it must be cleared here.
  state->fields.clear();
}

// A row that holds only empty fields (a blank line of a spreadsheet).
bool Blank(const std::vector<std::string>& fields) {
  for (const auto& f : fields) {
    if (!f.empty()) return false;
  }
  return true;
}

TableFile ParseCsv(std::string_view text) {
  TableFile out;
  csv_parser parser;
  // Strict mode makes a misplaced quote an error instead of data; CSV_STRICT_FINI makes csv_fini
  // refuse a quoted field that is still open at the end.
  if (csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI) != 0) {
    out.errors.push_back("cannot start the CSV parser");
    return out;
  }
  CsvState state;
  size_t start = 0;
  bool failed = false;
  while (start < text.size() && !failed) {
    size_t end = text.find('\n', start);
    // A chunk includes its line feed, which the last one may lack: "a\r\nb" is fed as 3 bytes and
    // then 1.
    end = end == std::string_view::npos ? text.size() : end + 1;
    ++state.line;
    const std::string_view chunk = text.substr(start, end - start);
    // The parser keeps its state between calls, so a quoted field may go on in the next chunk. A
    // count short of the chunk's size means that it stopped at an error.
    if (csv_parse(&parser, chunk.data(), chunk.size(), OnField, OnRow, &state) != chunk.size()) {
      out.errors.push_back("line " + std::to_string(state.line) + ": " +
                           (csv_error(&parser) == CSV_EPARSE ? "a double quote out of place (a quoted field "
                                                               "must be quoted whole, with \"\" for a quote in it)"
                                                             : csv_strerror(csv_error(&parser))));
      failed = true;
    }
    start = end;
  }
  // csv_fini also delivers a last row that has no line end, so the rows are complete only after
  // it.
  if (!failed && csv_fini(&parser, OnField, OnRow, &state) != 0) {
    out.errors.push_back("line " + std::to_string(state.line) + ": a quoted field is not closed");
    failed = true;
  }
  csv_free(&parser);
  if (failed) return out;
  if (state.rows.empty()) {
    out.errors.push_back("line 1: no header row (it names the columns, such as machine_name,remarks,profile)");
    return out;
  }
  out.columns = state.rows.front();
  for (auto& c : out.columns) {
    while (!c.empty() && (c.back() == ' ' || c.back() == '\t')) c.pop_back();
    while (!c.empty() && (c.front() == ' ' || c.front() == '\t')) c.erase(0, 1);
  }
  for (size_t i = 1; i < state.rows.size(); ++i) {
    const auto& fields = state.rows[i];
    // Tested before the field count, so that ",," under a two-column header is skipped and not
    // reported as three fields.
    if (Blank(fields)) continue;
    if (fields.size() != out.columns.size()) {
      out.errors.push_back("line " + std::to_string(state.row_lines[i]) + ": " + std::to_string(fields.size()) +
                           " fields, but the header names " + std::to_string(out.columns.size()) + " columns");
      continue;
    }
    TableRow row;
    row.line = state.row_lines[i];
    for (size_t c = 0; c < fields.size(); ++c) row.values[out.columns[c]] = fields[c];
    out.rows.push_back(std::move(row));
  }
  return out;
}

TableFile ParseJson(std::string_view text) {
  TableFile out;
  // The last argument turns exceptions off; invalid text then gives a discarded value, tested
  // next.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    out.errors.push_back("not valid JSON");
    return out;
  }
  if (!doc.is_array()) {
    out.errors.push_back("the JSON is not an array of objects");
    return out;
  }
  for (size_t i = 0; i < doc.size(); ++i) {
    const auto& item = doc[i];
    const std::string where = "entry " + std::to_string(i + 1);
    if (!item.is_object()) {
      out.errors.push_back(where + ": not an object");
      continue;
    }
    TableRow row;
    row.line = static_cast<int>(i + 1);
    bool ok = true;
    // The library keeps object keys sorted, so columns come alphabetically within one object, and
    // names first met in a later object follow at the end.
    for (const auto& [key, value] : item.items()) {
      std::string text_value;
      if (value.is_string()) {
        text_value = value.get<std::string>();
      } else if (value.is_number_unsigned() || value.is_number_integer()) {
        text_value = value.dump();
      } else if (value.is_null()) {
        // A null counts as not given: neither the value nor its column is recorded.
        continue;
      } else {
        out.errors.push_back(where + ": " + key + " is neither a text nor a whole number");
        // The other values of the entry are still checked, so one pass reports all the bad ones,
        // but the row is dropped.
        ok = false;
        continue;
      }
      if (std::find(out.columns.begin(), out.columns.end(), key) == out.columns.end()) out.columns.push_back(key);
      row.values[key] = std::move(text_value);
    }
    if (ok) out.rows.push_back(std::move(row));
  }
  return out;
}

std::string CsvField(const std::string& value) {
  // Blanks at an end need quotes because the CSV parser strips them from an unquoted field.
  const bool quote = value.find_first_of(",\"\r\n") != std::string::npos ||
                     (!value.empty() && (value.front() == ' ' || value.back() == ' '));
  if (!quote) return value;
  std::string out = "\"";
  for (char c : value) {
    // A quote inside is doubled: a"b is written as "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

TableFormat FormatOfName(const std::string& path) {
  if (path.size() >= 5) {
    std::string ext = path.substr(path.size() - 5);
    // tolower is undefined for negative values, which a plain char may hold for bytes above 0x7F.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".json") return TableFormat::kJson;
  }
  return TableFormat::kCsv;
}

TableFile ParseTable(const std::string& text_in, TableFormat format) {
  std::string_view text = text_in;
  // Left in place, the mark would become part of the first CSV column's name. On a text shorter
  // than three bytes substr just returns less.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return format == TableFormat::kJson ? ParseJson(text) : ParseCsv(text);
}

TableFile ReadTable(const std::string& path, TableFormat format) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    TableFile out;
    out.errors.push_back("cannot read " + path);
    return out;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  // tellg gives -1 on failure, so the sign is tested before the cast, which would make a huge
  // number of it.
  if (size < 0 || static_cast<uint64_t>(size) > kMaxTableFile) {
    TableFile out;
    out.errors.push_back(path + " is larger than 16 MiB");
    return out;
  }
  std::string text(static_cast<size_t>(size), '\0');
  in.read(text.data(), size);
  // Keeps just the bytes that were read, should the file have shrunk since its size was taken.
  text.resize(static_cast<size_t>(in.gcount()));
  return ParseTable(text, format);
}

std::string WriteTable(const std::vector<std::string>& columns,
                       const std::vector<std::map<std::string, std::string>>& rows, TableFormat format) {
  if (format == TableFormat::kJson) {
    // Keys in column order, for people who read the file.
    nlohmann::ordered_json ordered = nlohmann::ordered_json::array();
    for (const auto& row : rows) {
      nlohmann::ordered_json item = nlohmann::ordered_json::object();
      for (const auto& c : columns) {
        auto it = row.find(c);
        // A column that the row lacks is written as an empty string, not left out, so each object
        // has the same keys.
        item[c] = it == row.end() ? "" : it->second;
      }
      ordered.push_back(std::move(item));
    }
    // dump throws on text that is not valid UTF-8, so values must be converted before they get
    // here.
    return ordered.dump(2) + "\n";
  }
  std::string out;
  for (size_t i = 0; i < columns.size(); ++i) out += (i ? "," : "") + CsvField(columns[i]);
  out += "\r\n";
  for (const auto& row : rows) {
    for (size_t i = 0; i < columns.size(); ++i) {
      auto it = row.find(columns[i]);
      out += (i ? "," : "") + CsvField(it == row.end() ? "" : it->second);
    }
    out += "\r\n";
  }
  return out;
}

}  // namespace qvadmin
