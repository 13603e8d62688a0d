// A database's CSV file comes from outside: parsing it never crashes, invents no text, and its
// cells never break the table they are written into.
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "importing/notion_importer.h"

using kivo::NotionImporter;
using kivo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::size_t bytes = 0;
  for (const auto& row : NotionImporter::parseCSV(text)) {
    check(!row.empty());
    check(!(row.size() == 1 && row.front().empty()));
    for (const std::string& field : row) {
      bytes += field.size();
      const std::string cell = NotionImporter::tableCell(field);
      check(cell.find('\n') == std::string::npos);
      for (std::size_t at = cell.find('|'); at != std::string::npos; at = cell.find('|', at + 1))
        check(at > 0 && cell[at - 1] == '\\');
    }
  }
  check(bytes <= text.size());
  NotionImporter::Page page;
  page.url = "/e/Tasks 0123456789abcdef0123456789abcdef.csv";
  page.title = "Tasks";
  const std::string table = NotionImporter::csvTable(text, page, {});
  check(table.empty() || table.starts_with("# Tasks\n\n| "));
  return 0;
}
