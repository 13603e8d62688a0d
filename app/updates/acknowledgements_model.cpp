/*
 * Holds what the acknowledgements list shows and derives the rest from it on demand. The catalogue
 * is fixed at construction; the query and the selection change afterwards, and a real change of
 * either is announced after the state is complete. A new query also moves the selection back into
 * the filtered list, and the texts and links of an entry are worked out from the entry and the
 * catalogue.
 */
#include "updates/acknowledgements_model.h"

#include <exception>

#include "parser/url_reference.h"

namespace kivo {

namespace {

// Returns the text unchanged when its scheme is accepted; text that cannot be split or has no
// scheme gives none.
std::optional<std::string> urlWithScheme(const std::string& text, bool httpAllowed) {
  const std::optional<URLReference> parts = URLReference::split(text);
  if (!parts || !parts->scheme) return std::nullopt;
  if (*parts->scheme == "https" || (httpAllowed && *parts->scheme == "http")) return text;
  return std::nullopt;
}

}  // namespace

AcknowledgementsModel::AcknowledgementsModel(const ResourceBundle& bundle) {
  try {
    *this = AcknowledgementsModel(AcknowledgementsCatalog::load(bundle));
  } catch (const std::exception& error) {
    // The assignment above did not happen, so the catalogue stays empty: the list has no entries
    // and the count reads "0 components".
    loadError_ = loadErrorPrefix + std::string(error.what());
  }
}

AcknowledgementsModel::AcknowledgementsModel(AcknowledgementsCatalog catalog)
    : catalog_(std::move(catalog)) {
  if (!catalog_->entries.empty()) selectionID_ = catalog_->entries.front().id();
}

void AcknowledgementsModel::setQuery(std::string query) {
  if (query == query_) return;
  query_ = std::move(query);
  reconcileSelection();
  changed();
}

// The id is not checked against the list. One that the filter hides is kept, and selectedEntry()
// then gives none.
void AcknowledgementsModel::setSelectionID(std::optional<std::string> id) {
  if (id == selectionID_) return;
  selectionID_ = std::move(id);
  changed();
}

// Keeps a selection that is still listed, else takes the first entry. A query that matches nothing
// clears the selection, so emptying the query afterwards selects the first entry, not the earlier
// one.
void AcknowledgementsModel::reconcileSelection() {
  const std::vector<Entry> entries = filteredEntries();
  if (selectionID_) {
    for (const Entry& entry : entries)
      if (entry.id() == *selectionID_) return;
  }
  selectionID_ = entries.empty() ? std::nullopt : std::optional(entries.front().id());
}

std::vector<AcknowledgementsModel::Entry> AcknowledgementsModel::filteredEntries() const {
  if (!catalog_) return {};
  return AcknowledgementsCatalog::filter(*catalog_, query_);
}

std::string AcknowledgementsModel::countLabel() const {
  const std::size_t total = catalog_ ? catalog_->entries.size() : 0;
  const std::size_t shown = filteredEntries().size();
  // The noun follows the total, not the number shown: "0 of 1 component".
  const std::string noun = total == 1 ? "component" : "components";
  if (shown == total) return std::to_string(total) + " " + noun;
  return std::to_string(shown) + " of " + std::to_string(total) + " " + noun;
}

std::optional<AcknowledgementsModel::Entry> AcknowledgementsModel::selectedEntry() const {
  if (!selectionID_) return std::nullopt;
  // The loop works on a temporary list of copies, so the match can be moved out of it.
  for (Entry& entry : filteredEntries())
    if (entry.id() == *selectionID_) return std::move(entry);
  return std::nullopt;
}

std::string AcknowledgementsModel::licenceLabel(const Entry& entry) {
  if (!entry.licenceExpression) return entry.licence;
  return entry.licence + " (chosen from " + *entry.licenceExpression + ")";
}

std::optional<std::string> AcknowledgementsModel::projectURL(const Entry& entry) {
  return urlWithScheme(entry.source, true);
}

std::optional<std::string> AcknowledgementsModel::sourceCodeURL(const Entry& entry) {
  if (!entry.sourceCode) return std::nullopt;
  return urlWithScheme(*entry.sourceCode, false);
}

std::string AcknowledgementsModel::licenceText(const Entry& entry) const {
  std::optional<std::string> text;
  if (catalog_) text = AcknowledgementsCatalog::licenceText(entry, catalog_->texts);
  return text ? *text : missingLicenceText;
}

std::optional<std::string> AcknowledgementsModel::noticeText(const Entry& entry) const {
  if (!catalog_) return std::nullopt;
  return AcknowledgementsCatalog::noticeText(entry, catalog_->texts);
}

}  // namespace kivo
