#pragma once

#include <QObject>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivo {

class NoteSession;

// The headings of the shown note, parsed from the session's text at most once per revision.
// AT-SPI has no custom rotors, so on Linux these headings reach a screen reader through the
// info panel's Contents tab and the heading menu rather than through a rotor of the web view;
// the search below is what such a rotor would run.
class HeadingsCache {
 public:
  struct Entry {
    int level = 1;
    std::string text;
    bool operator==(const Entry&) const = default;
  };

  std::vector<Entry> entries(const std::shared_ptr<NoteSession>& session);
  // Forgets the text (the session was detached); the parse count stays.
  void reset();

  int parseCount() const noexcept { return parseCount_; }
  const std::optional<std::string>& noteId() const noexcept { return noteId_; }
  std::int64_t revision() const noexcept { return revision_; }

 private:
  int parseCount_ = 0;
  std::weak_ptr<NoteSession> session_;
  const NoteSession* sessionObject_ = nullptr;
  std::optional<std::string> noteId_;
  std::int64_t revision_ = -1;
  std::vector<Entry> entries_;
};

// "H2 Plans": the level is part of the label, so that a filter of "h2" finds level-2 headings.
std::string headingLabel(const HeadingsCache::Entry& entry);

// One heading handed out by the search; kept while its label stays the same.
struct HeadingElement {
  int index = 0;
  std::string label;
  std::function<void(int)> scroll;

  std::string identifier() const { return "heading-" + std::to_string(index); }
  // Focusing a heading, or pressing it, moves the editor there.
  void setFocused(bool focused) const {
    if (focused && scroll) scroll(index);
  }
  bool press() const {
    if (scroll) scroll(index);
    return true;
  }
};

// Searches the headings by label, forwards or backwards from the current one, without
// wrapping around. Main thread only: asked from any other thread it finds nothing.
class EditorHeadingsRotor {
 public:
  enum class Direction { next, previous };
  struct Result {
    std::shared_ptr<HeadingElement> element;
    std::string label;
  };

  EditorHeadingsRotor(std::function<std::vector<HeadingsCache::Entry>()> headings,
                      std::function<void(int)> choose, QObject* target);

  std::optional<Result> result(const std::string& filter, const HeadingElement* current,
                               Direction direction);

 private:
  std::function<std::vector<HeadingsCache::Entry>()> headings_;
  std::function<void(int)> choose_;
  QPointer<QObject> target_;
  std::map<int, std::shared_ptr<HeadingElement>> elements_;
  std::shared_ptr<EditorHeadingsRotor*> self_;
};

}  // namespace kivo
