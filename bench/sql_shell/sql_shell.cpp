// A minimal SQL shell on the project's SQLite, the reference point of the command-line tool's
// benchmark where the system's sqlite3 cannot read the library (its trigram index). It does
// what `sqlite3 FILE SQL` does in its default mode: opens the file, runs the statement and
// prints each row's columns joined by "|", NULL as nothing, one line per row.
#include <sqlite3.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DATABASE SQL\n", argv[0]);
    return 2;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "Error: %s\n", sqlite3_errmsg(db));
    sqlite3_close(db);
    return 1;
  }
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, argv[2], -1, &statement, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "Error: %s\n", sqlite3_errmsg(db));
    sqlite3_close(db);
    return 1;
  }
  int status = 0;
  for (;;) {
    const int step = sqlite3_step(statement);
    if (step == SQLITE_DONE) break;
    if (step != SQLITE_ROW) {
      std::fprintf(stderr, "Error: %s\n", sqlite3_errmsg(db));
      status = 1;
      break;
    }
    const int columns = sqlite3_column_count(statement);
    for (int i = 0; i < columns; ++i) {
      if (i > 0) std::fputc('|', stdout);
      const unsigned char* text = sqlite3_column_text(statement, i);
      if (text)
        std::fwrite(text, 1, static_cast<std::size_t>(sqlite3_column_bytes(statement, i)), stdout);
    }
    std::fputc('\n', stdout);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return status;
}
