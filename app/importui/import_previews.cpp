/*
 * Reduces a listing of Apple Notes to counts for each folder path and words the one-line summaries
 * of the Bear and Apple Notes previews. make first drops the recently deleted notes, then counts
 * the accounts, builds a path for each remaining note and sorts the totals. Accounts have to be
 * counted before the paths, because their number decides whether a path starts with an account
 * name.
 */
#include "importui/import_previews.h"

#include <algorithm>
#include <map>
#include <set>

#include "foundation/natural_order.h"

namespace kivo {
namespace {

std::string notes(std::int64_t count) {
  return count == 1 ? std::string("1 note") : std::to_string(count) + " notes";
}

}  // namespace

std::string BearLibraryPreview::summary() const {
  std::string text = notes(total);
  if (trashed != 0) text += " incl. " + std::to_string(trashed) + " in trash";
  return text;
}

AppleNotesPreview AppleNotesPreview::make(const AppleNotesListing& listing) {
  AppleNotesPreview preview;
  std::vector<const AppleNotesRecord*> kept;
  for (const auto& note : listing.notes) {
    // kept stores pointers into the listing, which stays unchanged for the whole call.
    if (!listing.isRecentlyDeleted(note)) kept.push_back(&note);
  }
  preview.total = static_cast<std::int64_t>(kept.size());
  preview.recentlyDeleted = static_cast<std::int64_t>(listing.notes.size()) - preview.total;

  std::set<std::string> accountIDs;
  for (const auto* note : kept) accountIDs.insert(note->accountID);
  preview.accounts = static_cast<std::int64_t>(accountIDs.size());

  std::map<std::string, std::string> accountNames;
  // If an id occurs twice, emplace keeps the first name.
  for (const auto& account : listing.accounts) accountNames.emplace(account.id, account.name);

  std::map<std::string, std::int64_t> counts;
  for (const auto* note : kept) {
    std::vector<std::string> names;
    // With two accounts a note in "Work" counts under "Home / Work"; with one account, under
    // "Work". An account id missing from the list shows as "?".
    if (preview.accounts > 1) {
      const auto it = accountNames.find(note->accountID);
      names.push_back(it == accountNames.end() ? "?" : it->second);
    }
    for (const auto& folder : listing.folderPath(note->folderID)) names.push_back(folder.name);
    std::string path;
    if (names.empty()) {
      path = "\u2013";
    } else {
      for (std::size_t i = 0; i < names.size(); ++i) path += (i ? " / " : "") + names[i];
    }
    // Counting is by the finished text, so different folders with the same path share one entry.
    ++counts[path];
    if (note->isPasswordProtected) ++preview.passwordProtected;
  }
  for (auto& [path, count] : counts) preview.folders.push_back({path, count});
  const NaturalOrder order;
  // The map yields its paths in plain string order, and the stable sort keeps that order for paths
  // that compare as equal.
  std::stable_sort(preview.folders.begin(), preview.folders.end(),
                   [&](const Folder& a, const Folder& b) { return order(a.path, b.path); });
  return preview;
}

// Locked notes are part of the total as well: "12 notes in 3 folders, 2 locked (skipped)" leaves
// 10 that are not locked.
std::string AppleNotesPreview::summary() const {
  std::string text = notes(total);
  if (folders.size() > 1) text += " in " + std::to_string(folders.size()) + " folders";
  if (accounts > 1) text += " from " + std::to_string(accounts) + " accounts";
  if (passwordProtected > 0) text += ", " + std::to_string(passwordProtected) + " locked (skipped)";
  return text;
}

}  // namespace kivo
