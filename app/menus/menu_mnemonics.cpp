/*
 * Gives every titled item of a menu or menu bar a keyboard mnemonic by rewriting action texts with
 * Qt's "&" marks. Entry is through the two apply overloads, which look up a table of preferred
 * letters, let mark choose and set the letters for one level, then descend into submenus. Each
 * submenu reached is also hooked to its aboutToShow signal, so items added or renamed later are
 * marked again as the menu opens. Texts are always stripped back to plain titles before letters
 * are chosen, which makes repeated runs over the same items give the same result.
 */
#include "menus/menu_mnemonics.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QObject>
#include <limits>
#include <set>
#include <vector>

namespace kivo {

namespace {

// Dynamic property set on a menu once its aboutToShow is connected. apply runs again at each
// opening, and without this guard every run would add another connection; Qt::UniqueConnection
// does not work with lambdas.
constexpr const char* kWatched = "kivoMnemonicsWatched";

// Picks a letter for each item: its table's first, then the first free letter of a word start,
// then any free letter.
void mark(const QList<QAction*>& actions, const MenuMnemonics::Table* table) {
  // Holds lower-case letters only, so "N" and "n" count as the same key.
  std::set<QChar> used;
  std::vector<std::pair<QAction*, QString>> items;
  for (QAction* action : actions) {
    // Only separators and untitled actions are left out. Hidden and disabled ones still take a
    // letter.
    if (action->isSeparator() || action->text().isEmpty()) continue;
    items.emplace_back(action, MenuMnemonics::plain(action->text()));
  }
  // Runs parallel to items; a null QChar means no letter has been chosen yet.
  std::vector<QChar> chosen(items.size());
  // Table letters are settled for the whole menu before any free choice. With "Main Window" listed
  // under M, an unlisted "Minimize" placed before it therefore gets i, not m.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (table == nullptr) break;
    const auto found = table->find(items[i].second);
    if (found == table->end()) continue;
    const QChar letter = found->second.toLower();
    // A table letter is dropped when an earlier item holds it or the title does not contain it.
    // The item then goes through the automatic choice below.
    if (used.contains(letter) || !items[i].second.contains(letter, Qt::CaseInsensitive)) continue;
    chosen[i] = letter;
    used.insert(letter);
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!chosen[i].isNull()) continue;
    const QString& title = items[i].second;
    // Pass 0 accepts only letters or digits that start a word, pass 1 any position. With n taken,
    // "Next Up" gets u in pass 0; with u taken as well, pass 1 gives it e, if that is free.
    for (int pass = 0; pass < 2 && chosen[i].isNull(); ++pass) {
      for (qsizetype at = 0; at < title.size(); ++at) {
        const QChar c = title[at].toLower();
        if (!c.isLetterOrNumber() || used.contains(c)) continue;
        if (pass == 0 && at > 0 && title[at - 1].isLetterOrNumber()) continue;
        chosen[i] = c;
        used.insert(c);
        break;
      }
    }
  }
  // A menu longer than the alphabet: the letter shared by the fewest items, word starts first.
  std::map<QChar, int> uses;
  for (const QChar c : chosen)
    if (!c.isNull()) ++uses[c];
  // An item still without a letter here has all its letters and digits in use already, so it has
  // to share one.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!chosen[i].isNull()) continue;
    const QString& title = items[i].second;
    QChar best;
    int fewest = std::numeric_limits<int>::max();
    for (int pass = 0; pass < 2; ++pass) {
      for (qsizetype at = 0; at < title.size(); ++at) {
        const QChar c = title[at].toLower();
        const bool wordStart = at == 0 || !title[at - 1].isLetterOrNumber();
        // fewest carries over from pass 0 to pass 1, so a letter inside a word wins only with
        // strictly fewer uses than the best word start. A start used twice loses to an inner
        // letter used once; on a tie the start stays.
        if (!c.isLetterOrNumber() || wordStart != (pass == 0) || uses[c] >= fewest) continue;
        best = c;
        fewest = uses[c];
      }
    }
    // Happens for a title without letters or digits, which stays without a mnemonic.
    if (best.isNull()) continue;
    chosen[i] = best;
    // Counted at once, so that the next item in need spreads to another letter where it can.
    ++uses[best];
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    const QString text = chosen[i].isNull() ? MenuMnemonics::marked(items[i].second, QChar())
                                            : MenuMnemonics::marked(items[i].second, chosen[i]);
    if (items[i].first->text() != text) items[i].first->setText(text);
  }
}

}  // namespace

// Outer keys are plain menu titles, inner keys plain item titles, both matched exactly. A title
// changed elsewhere but not here silently falls back to the automatic choice. The map is built on
// first use and lives until exit, so apply can hand out pointers into it.
const std::map<QString, MenuMnemonics::Table>& MenuMnemonics::tables() {
  // The Format menu holds more items than there are letters: its last, less used ones share a
  // letter, and pressing it again moves between them.
  static const std::map<QString, Table> all = {
      {"",
       {{"File", 'F'},
        {"Edit", 'E'},
        {"Format", 'o'},
        {"View", 'V'},
        {"Note", 'N'},
        {"Window", 'W'},
        {"Help", 'H'}}},
      {"File",
       {{"New Note", 'N'},
        {"New Note in New Window", 'i'},
        {"New Note from Template…", 'T'},
        {"New Window", 'W'},
        {"Quick Open…", 'O'},
        {"Capture Thought", 'C'},
        {"Capture Voice Note", 'V'},
        {"Import Notes…", 'm'},
        {"Import From", 'F'},
        {"Export Notes…", 'E'},
        {"Backup Notes…", 'B'},
        {"Restore Backup…", 'R'},
        {"Print…", 'P'},
        {"Close Window", 'l'},
        {"Empty Trash…", 'y'}}},
      {"Import From",
       {{"Bear…", 'B'},
        {"Apple Notes…", 'A'},
        {"Apple Notes Export…", 'x'},
        {"Evernote…", 'E'},
        {"Notion…", 'N'},
        {"Pull from Bear", 'P'}}},
      {"Edit",
       {{"Undo", 'U'},
        {"Redo", 'R'},
        {"Cut", 't'},
        {"Copy", 'C'},
        {"Copy As", 'A'},
        {"Paste", 'P'},
        {"Select All", 'l'},
        {"Paste From", 'o'},
        {"Find", 'F'},
        {"Typewriter Mode", 'w'},
        {"Insert Voice Note", 'V'},
        {"Settings…", 'S'}}},
      {"Copy As", {{"Markdown", 'M'}, {"HTML", 'H'}, {"Rich Text", 'R'}}},
      {"Paste From", {{"Code", 'C'}}},
      {"Find",
       {{"Search Notes", 'S'},
        {"Find…", 'F'},
        {"Find and Replace…", 'R'},
        {"Find Next", 'N'},
        {"Find Previous", 'P'}}},
      {"Format",
       {{"Bold", 'B'},
        {"Italic", 'I'},
        {"Underline", 'U'},
        {"Strikethrough", 'S'},
        {"Highlight", 'H'},
        {"Highlight Color", 'g'},
        {"Inline Code", 'e'},
        {"Link", 'k'},
        {"Open Link", 'O'},
        {"Open Link in New Window", 'W'},
        {"Wiki Link", 'n'},
        {"Footnote", 'F'},
        {"Heading", 'd'},
        {"List", 'L'},
        {"Ordered List", 'r'},
        {"Todo", 'T'},
        {"Quote", 'Q'},
        {"Callout", 'a'},
        {"Code Block", 'C'},
        {"Math", 'M'},
        {"Line Separator", 'p'},
        {"Move Line Up", 'v'},
        {"Copy Link to Here", 'y'}}},
      {"Highlight Color",
       {{"Green", 'G'}, {"Red", 'R'}, {"Blue", 'B'}, {"Yellow", 'Y'}, {"Purple", 'P'}}},
      {"Heading",
       {{"Heading 1", '1'},
        {"Heading 2", '2'},
        {"Heading 3", '3'},
        {"Heading 4", '4'},
        {"Heading 5", '5'},
        {"Heading 6", '6'}}},
      {"Table",
       {{"Create Table", 'C'},
        {"Add Row", 'A'},
        {"Add Column", 'o'},
        {"Delete Row", 'D'},
        {"Delete Column", 'e'},
        {"Move Row Up", 'U'},
        {"Move Row Down", 'n'},
        {"Move Column Left", 'f'},
        {"Move Column Right", 'g'},
        {"Copy Table as CSV", 'v'},
        {"Copy Table as HTML", 'H'},
        {"Copy Table as Markdown", 'M'}}},
      {"Insert Date",
       {{"Long Date with Time", 'w'}, {"Long Date", 'L'}, {"Short Date", 'S'}, {"Time", 'T'}}},
      {"View",
       {{"Show Editor Only", 'E'},
        {"Show Notes and Editor", 'N'},
        {"Show Tags, Notes and Editor", 'T'},
        {"Statistics", 'S'},
        {"Table of Contents", 'C'},
        {"Backlinks", 'B'},
        {"Go Back", 'k'},
        {"Go Forward", 'F'},
        {"Dismiss Workspace", 'D'},
        {"Sort Inbox", 'x'},
        {"Zoom In", 'Z'},
        {"Zoom Out", 'O'},
        {"Actual Size", 'A'}}},
      {"Note",
       {{"Open In New Window", 'O'},
        {"Pin", 'P'},
        {"Archive", 'A'},
        {"Move to Trash", 'T'},
        {"Restore", 'R'},
        {"Delete Permanently…", 'D'},
        {"Duplicate", 'u'},
        {"Remind Me…", 'M'},
        {"Note History…", 'H'},
        {"Next Up", 'x'},
        {"Type", 'y'},
        {"Privacy", 'v'}}},
      {"Type", {{"Idea", 'I'}, {"Log", 'L'}, {"Reference", 'R'}, {"Remove Type", 'm'}}},
      {"Privacy",
       {{"Lock Note", 'L'},
        {"Remove Lock from Note", 'R'},
        {"Change Password…", 'C'},
        {"Lock Now", 'N'}}},
      {"Window", {{"Float on Top", 'F'}, {"Main Window", 'M'}}},
      {"Help",
       {{"Check for Updates…", 'U'},
        {"Show Diagnostic Reports in Files", 'D'},
        {"Copy Diagnostics Summary", 'S'},
        {"Restore Getting Started Notes", 'G'}}},
  };
  return all;
}

// Marks the first occurrence of the letter, wherever mark found it: "Zoom Out" with O becomes
// "Z&oom Out". A letter the title lacks leaves the text escaped but unmarked.
QString MenuMnemonics::marked(const QString& title, QChar letter) {
  QString text = title;
  // Must come before the insertion, or the mark itself would be doubled. "R&D" with d goes through
  // "R&&D" to "R&&&D".
  text.replace('&', QStringLiteral("&&"));
  if (letter.isNull()) return text;
  for (qsizetype at = 0; at < text.size(); ++at) {
    if (text[at] == '&') {
      ++at;  // a doubled one
      continue;
    }
    if (text[at].toLower() == letter.toLower()) {
      text.insert(at, '&');
      return text;
    }
  }
  return text;
}

// Undoes marked: a single "&" is dropped and a doubled one becomes a literal one, so "&R&&D" gives
// "R&D".
QString MenuMnemonics::plain(const QString& text) {
  QString result;
  result.reserve(text.size());
  for (qsizetype at = 0; at < text.size(); ++at) {
    if (text[at] == '&') {
      if (at + 1 < text.size() && text[at + 1] == '&') {
        result += '&';
        ++at;
      }
      continue;
    }
    result += text[at];
  }
  return result;
}

// Returns the lower-cased character after the first single "&", or a null QChar if there is none.
// Doubled ones are skipped, and a trailing "&" marks nothing.
QChar MenuMnemonics::mnemonic(const QString& text) {
  for (qsizetype at = 0; at + 1 < text.size(); ++at) {
    if (text[at] != '&') continue;
    if (text[at + 1] == '&') {
      ++at;
      continue;
    }
    return text[at + 1].toLower();
  }
  return QChar();
}

// Marks the given menu just this once; watching starts with its submenus.
void MenuMnemonics::apply(QMenu& menu) {
  const auto& all = tables();
  // The title may already carry a mark, since a menu's title is the text of its action in the
  // parent: "&File" has to find "File". Without a table, every letter is chosen automatically.
  const auto table = all.find(plain(menu.title()));
  mark(menu.actions(), table == all.end() ? nullptr : &table->second);
  for (QAction* action : menu.actions()) {
    QMenu* submenu = action->menu();
    if (submenu == nullptr) continue;
    apply(*submenu);
    // Connected after the menu's own handlers, so that it marks what they made.
    if (!submenu->property(kWatched).toBool()) {
      submenu->setProperty(kWatched, true);
      // The menu is also the connection's context object, so the connection ends with it and the
      // captured pointer cannot outlive it.
      QObject::connect(submenu, &QMenu::aboutToShow, submenu, [submenu] { apply(*submenu); });
    }
  }
}

// Call this after the menus have connected their own aboutToShow handlers, because Qt runs slots
// in connection order. A menu added to the bar afterwards is neither marked nor watched until this
// runs again.
void MenuMnemonics::apply(QMenuBar& bar) {
  const auto& all = tables();
  // at throws when the key is absent, so the bar's own entry must stay in the tables.
  mark(bar.actions(), &all.at(""));
  for (QAction* action : bar.actions()) {
    QMenu* menu = action->menu();
    if (menu == nullptr) continue;
    apply(*menu);
    if (!menu->property(kWatched).toBool()) {
      menu->setProperty(kWatched, true);
      QObject::connect(menu, &QMenu::aboutToShow, menu, [menu] { apply(*menu); });
    }
  }
}

}  // namespace kivo
