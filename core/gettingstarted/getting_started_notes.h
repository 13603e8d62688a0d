#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "foundation/error.h"
#include "foundation/timestamp.h"
#include "store/setting_key.h"

namespace kivo {

class NoteStore;

// One of the notes a new library starts with.
struct GettingStartedNote {
  std::string slug;
  std::string id;
  std::string title;
  std::string text;
  Timestamp stamp;

  bool operator==(const GettingStartedNote&) const = default;
};

class GettingStartedError : public Error {
 public:
  enum class Kind { resourceMissing };

  // The resource is missing, unreadable or not UTF-8.
  static GettingStartedError resourceMissing(std::string name);
  Kind kind() const noexcept { return kind_; }
  const std::string& resourceName() const noexcept { return name_; }
  friend bool operator==(const GettingStartedError& a, const GettingStartedError& b) noexcept {
    return a.kind_ == b.kind_ && a.name_ == b.name_;
  }

 private:
  GettingStartedError(Kind kind, std::string name, std::string message)
      : Error(std::move(message)), kind_(kind), name_(std::move(name)) {}
  Kind kind_;
  std::string name_;
};

// What a restore did, each list in catalogue order.
struct GettingStartedRestoration {
  std::vector<std::string> added;
  std::vector<std::string> movedBackFromTrash;
  std::vector<std::string> alreadyPresent;

  bool changedLibrary() const noexcept { return !added.empty() || !movedBackFromTrash.empty(); }
  bool operator==(const GettingStartedRestoration&) const = default;
};

// The getting-started notes: seeded once into a new library, restorable on request. Every
// device writes the same rows (ids, texts, dates, revision), which sync relies on, so none of
// the catalogue's values or texts may ever change once released.
struct GettingStartedNotes {
  GettingStartedNotes() = delete;

  struct Entry {
    std::string_view slug;
    std::string_view id;
    std::string_view resource;  // file name without the "md" extension
  };
  static const std::array<Entry, 12> catalogue;

  // 2026-10-28 12:00:00 UTC; each next note is one minute older.
  static constexpr std::chrono::seconds baseStamp{1'793'188'800};
  static inline const SettingKey<bool> seededKey{"gettingStartedSeeded", false};
  static constexpr std::string_view tagPath = "getting started";

  // The bytes of a resource by file name, or nullopt. Tests pass their own.
  using ResourceLookup = std::function<std::optional<std::string>(std::string_view fileName)>;
  // The resources compiled into the core library.
  static std::optional<std::string> bundledResource(std::string_view fileName);

  static std::vector<std::string> noteIds();
  // Throws GettingStartedError::resourceMissing for the first resource that cannot be read.
  static std::vector<GettingStartedNote> load(const ResourceLookup& lookup = bundledResource);
  // Seeds the notes inside the caller's write transaction, unless the library was seeded before
  // or holds any note row or external reference. Returns the inserted ids.
  static std::vector<std::string> insert(Connection& connection,
                                         const std::vector<GettingStartedNote>& notes);
  // Seeds a library whose folder this launch created; does nothing otherwise.
  static std::vector<std::string> seedIfNew(const NoteStore& store, bool createdLibraryFolder,
                                            const ResourceLookup& lookup = bundledResource);
  // Inserts the missing notes and moves trashed ones back; leaves every other one alone.
  static GettingStartedRestoration restore(const NoteStore& store,
                                           const ResourceLookup& lookup = bundledResource);
};

}  // namespace kivo
