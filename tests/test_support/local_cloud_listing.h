#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace kivo::test {

// The record names of one type in what "kivonotes-localcloud FOLDER records" prints (zone, name,
// type, tag and sequence, tab-separated, in change order).
inline std::vector<std::string> recordNamesOfType(const std::string& listing,
                                                  const std::string& type) {
  std::vector<std::string> names;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> columns;
    std::istringstream split(line);
    for (std::string column; std::getline(split, column, '\t');) columns.push_back(column);
    if (columns.size() >= 3 && columns[2] == type) names.push_back(columns[1]);
  }
  return names;
}

}  // namespace kivo::test
