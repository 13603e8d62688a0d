/*
 * Parses a note's headings once per revision and searches them by label for the next or previous
 * match. The cache gives out level and text pairs, whose place in the list is the heading's index.
 * The rotor asks its callback for such a list on each search, filters it, and returns a shared
 * element that passes the index to the second callback when it is focused or pressed.
 */
#include "editorhost/headings_cache.h"

#include <QCoreApplication>
#include <QString>
#include <QThread>

#include "parser/note_parser.h"
#include "session/note_session.h"

namespace kivo {

std::vector<HeadingsCache::Entry> HeadingsCache::entries(
    const std::shared_ptr<NoteSession>& session) {
  if (!session) return {};
  const auto cached = session_.lock();
  // The weak pointer must still lock, so a new session at a freed one's address is not taken for
  // the old one. The note id and revision catch a session that has moved on.
  if (cached && cached.get() == session.get() && sessionObject_ == session.get() && noteId_ &&
      *noteId_ == session->noteId() && revision_ == session->revision())
    return entries_;
  ++parseCount_;
  // The headings the page shows and scrolls to by their index, underlined ones among them.
  const std::vector<HeadingRef> headings = NoteParser::headings(session->text());
  entries_.clear();
  entries_.reserve(headings.size());
  for (const HeadingRef& heading : headings) entries_.push_back({heading.level, heading.text});
  session_ = session;
  sessionObject_ = session.get();
  noteId_ = session->noteId();
  revision_ = session->revision();
  return entries_;
}

// With the note id and session cleared, the next call parses again even for the same session at
// the same revision.
void HeadingsCache::reset() {
  session_.reset();
  sessionObject_ = nullptr;
  noteId_.reset();
  revision_ = -1;
  entries_.clear();
}

std::string headingLabel(const HeadingsCache::Entry& entry) {
  return "H" + std::to_string(entry.level) + " " + entry.text;
}

EditorHeadingsRotor::EditorHeadingsRotor(
    std::function<std::vector<HeadingsCache::Entry>()> headings, std::function<void(int)> choose,
    QObject* target)
    : headings_(std::move(headings)),
      choose_(std::move(choose)),
      target_(target),
      self_(std::make_shared<EditorHeadingsRotor*>(this)) {}

std::optional<EditorHeadingsRotor::Result> EditorHeadingsRotor::result(
    const std::string& filter, const HeadingElement* current, Direction direction) {
  const QCoreApplication* app = QCoreApplication::instance();
  // Tested before headings_ runs, so that callback is only reached on the application's thread.
  if (!app || QThread::currentThread() != app->thread()) return std::nullopt;
  if (!target_) return std::nullopt;
  const QString wanted = QString::fromStdString(filter).trimmed();
  const std::vector<HeadingsCache::Entry> entries =
      headings_ ? headings_() : std::vector<HeadingsCache::Entry>{};
  std::vector<int> matches;
  for (int i = 0; i < static_cast<int>(entries.size()); ++i) {
    const QString label =
        QString::fromStdString(headingLabel(entries[static_cast<std::size_t>(i)]));
    if (wanted.isEmpty() || label.contains(wanted, Qt::CaseInsensitive)) matches.push_back(i);
  }
  std::optional<int> chosen;
  // The current heading need not match the filter itself. With matches 1, 4 and 6 and current 4,
  // next gives 6 and previous gives 1; from 6, next finds nothing.
  if (current) {
    if (direction == Direction::next) {
      for (int i : matches)
        if (i > current->index) {
          chosen = i;
          break;
        }
    } else {
      for (auto it = matches.rbegin(); it != matches.rend(); ++it)
        if (*it < current->index) {
          chosen = *it;
          break;
        }
    }
  } else if (!matches.empty()) {
    chosen = direction == Direction::next ? matches.front() : matches.back();
  }
  if (!chosen) return std::nullopt;
  const std::string label = headingLabel(entries[static_cast<std::size_t>(*chosen)]);
  std::shared_ptr<HeadingElement>& element = elements_[*chosen];
  if (!element || element->label != label) {
    // A caller may keep the element after the rotor is gone; the lock then fails and scrolling
    // does nothing.
    std::weak_ptr<EditorHeadingsRotor*> weak = self_;
    element = std::make_shared<HeadingElement>(HeadingElement{*chosen, label, [weak](int index) {
                                                                if (auto rotor = weak.lock();
                                                                    rotor && (*rotor)->choose_)
                                                                  (*rotor)->choose_(index);
                                                              }});
  }
  return Result{element, label};
}

}  // namespace kivo
