// ListPortDetails' lines as the tests of every platform read them, against the tests' own list
// of keys (written here, not taken from the tables header).
#ifndef TAVRIN_TESTS_DETAIL_LINES_H
#define TAVRIN_TESTS_DETAIL_LINES_H

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace testkit {

inline const char* const kDetailKeys[] = {
    "port",          "driver",       "description", "by_id",     "by_path",  "vid",        "pid",
    "serial_number", "manufacturer", "product",     "interface", "location", "hardware_id"};

using DetailLine = std::map<std::string, std::string>;

// Each line as key -> value, failing the test unless every key is there, in order, once, and
// the line ends in "\n".
inline std::vector<DetailLine> DetailLines(const std::string& text) {
  std::vector<DetailLine> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "a line without its end: " << text.substr(start);
      break;
    }
    const std::string line = text.substr(start, end - start);
    DetailLine fields;
    size_t at = 0;
    for (const char* key : kDetailKeys) {
      size_t tab = line.find('\t', at);
      if (tab == std::string::npos) tab = line.size();
      const std::string field = line.substr(at, tab - at);
      EXPECT_EQ(field.substr(0, field.find('=')), key) << line;
      fields[key] = field.substr(field.find('=') + 1);
      at = tab + 1;
    }
    EXPECT_EQ(at, line.size() + 1) << "more fields than keys: " << line;
    lines.push_back(fields);
    start = end + 1;
  }
  return lines;
}

}  // namespace testkit

#endif  // TAVRIN_TESTS_DETAIL_LINES_H
