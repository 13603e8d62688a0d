#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/acknowledgements_catalog.h"
#include "foundation/app_identity.h"

namespace kivo {

// The Acknowledgements window's state: the catalogue (or why it could not be loaded), the
// search text and the selected entry. Main thread only.
class AcknowledgementsModel {
 public:
  using Entry = AcknowledgementsCatalog::Entry;
  static constexpr const char* loadErrorPrefix = "The list of licences could not be loaded. ";
  static constexpr const char* missingLicenceText =
      "The licence text for this entry is missing from the app.";

  // Loads the bundle's catalogue at once; a failure is kept as loadError, never retried.
  explicit AcknowledgementsModel(const ResourceBundle& bundle);
  explicit AcknowledgementsModel(AcknowledgementsCatalog catalog);

  const std::optional<AcknowledgementsCatalog>& catalog() const noexcept { return catalog_; }
  const std::optional<std::string>& loadError() const noexcept { return loadError_; }
  const std::string& query() const noexcept { return query_; }
  const std::optional<std::string>& selectionID() const noexcept { return selectionID_; }

  // A new text reconciles the selection; the same text changes nothing.
  void setQuery(std::string query);
  void setSelectionID(std::optional<std::string> id);
  // Called after every change of the query or the selection.
  std::function<void()> onChange;

  // Recomputed on every call, in catalogue order.
  std::vector<Entry> filteredEntries() const;
  // "42 components", "3 of 42 components", "1 component".
  std::string countLabel() const;
  std::optional<Entry> selectedEntry() const;

  static std::string licenceLabel(const Entry& entry);
  // `source` when it is an http or https URL.
  static std::optional<std::string> projectURL(const Entry& entry);
  // `sourceCode` when it is an https URL.
  static std::optional<std::string> sourceCodeURL(const Entry& entry);
  // The licence text with its placeholder filled, or the message that it is missing.
  std::string licenceText(const Entry& entry) const;
  std::optional<std::string> noticeText(const Entry& entry) const;

 private:
  void reconcileSelection();
  void changed() const {
    if (onChange) onChange();
  }

  std::optional<AcknowledgementsCatalog> catalog_;
  std::optional<std::string> loadError_;
  std::string query_;
  std::optional<std::string> selectionID_;
};

}  // namespace kivo
