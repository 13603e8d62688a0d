// The small library the end-to-end client works on, and a look at a note's stored text:
//   mcp_fixture_library create <folder>   a fresh library with three notes, one locked
//   mcp_fixture_library text <folder> <id>   SELECT text FROM note WHERE id = ?
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>

#include "db/app_database.h"
#include "foundation/app_paths.h"
#include "store/note_rows.h"

int main(int argc, char** argv) {
  using namespace kivo;
  const std::string mode = argc > 2 ? argv[1] : "";
  if (mode != "create" && !(mode == "text" && argc > 3)) {
    std::cerr << "usage: mcp_fixture_library create <folder> | text <folder> <id>\n";
    return 64;
  }
  const AppPaths paths{std::filesystem::path(argv[2])};
  if (mode == "create") {
    std::filesystem::remove_all(paths.root);
    paths.createDirectories();
    AppDatabase db(paths.databaseURL());
    const auto at = [](int minutes) {
      return Timestamp(std::chrono::seconds(1'765'000'000 + 60 * minutes));
    };
    db.write([&](Connection& c) {
      NoteRows::insertNote(c, "plan", "# Plan\nShip the first draft.\n#work", at(1));
      NoteRows::insertNote(c, "ideas", "# Ideas\nA garden of thoughts.\n", at(2));
      NoteRows::insertNote(c, "vault", "# Vault\nsecret words\n", at(3));
      c.execute("UPDATE note SET isLocked = 1 WHERE id = 'vault'");
    });
    return 0;
  }
  AppDatabase db(paths.databaseURL());
  const std::optional<std::string> text = db.read([&](Connection& c) -> std::optional<std::string> {
    auto statement = c.prepare("SELECT text FROM note WHERE id = ?");
    statement.bindAll(std::string(argv[3]));
    if (!statement.step()) return std::nullopt;
    return statement.columnText(0);
  });
  if (!text) return 1;
  std::cout << *text;
  return 0;
}
