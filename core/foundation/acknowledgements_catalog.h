#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/app_identity.h"
#include "foundation/error.h"

namespace kivo {

// The credits of the components the application is built from, read from
// "Acknowledgements.json" among the application's resources.
struct AcknowledgementsCatalog {
  struct Entry {
    enum class Kind { npm, native, asset };

    std::string name;
    std::string version;  // may be empty
    Kind kind = Kind::native;
    std::string licence;
    std::optional<std::string> licenceExpression;
    std::string copyright;
    std::optional<std::string> copyrightBlock;  // replaces `copyright` in the licence text
    std::string textId;
    std::optional<std::string> noticeId;
    std::string source;
    std::optional<std::string> sourceCode;
    std::string usedIn;
    std::optional<std::string> note;

    // "npm:widget@2.1.0"
    std::string id() const;
    // The name, then the version when there is one.
    std::string title() const;

    bool operator==(const Entry&) const = default;
    auto operator<=>(const Entry&) const = default;
  };

  // A document this build cannot read. Decoding errors come as DecodeError.
  class LoadError : public Error {
   public:
    enum class Kind { unsupportedSchema };
    static LoadError unsupportedSchema(std::int64_t version);
    Kind kind() const noexcept { return kind_; }
    std::int64_t version() const noexcept { return version_; }
    bool operator==(const LoadError& other) const noexcept {
      return kind_ == other.kind_ && version_ == other.version_;
    }

   private:
    LoadError(Kind kind, std::int64_t version);
    Kind kind_;
    std::int64_t version_;
  };

  // Malformed JSON, a missing required key, a wrong type or an unknown kind.
  class DecodeError : public Error {
   public:
    explicit DecodeError(const std::string& reason)
        : Error("The Acknowledgements list could not be read: " + reason + ".") {}
  };

  // The resource is not in the bundle.
  class MissingResourceError : public Error {
   public:
    MissingResourceError() : Error("Acknowledgements.json is missing from the app.") {}
  };

  static constexpr std::string_view kResourceName = "Acknowledgements.json";
  // Identifier of packages of our own build's package manager (the distribution's packages).
  static constexpr std::string_view kNativeKindRawValue = "deb";

  std::vector<Entry> entries;
  std::map<std::string, std::string> texts;

  bool operator==(const AcknowledgementsCatalog&) const = default;

  // Read errors of the file pass on unchanged.
  static AcknowledgementsCatalog load(const ResourceBundle& bundle);
  static AcknowledgementsCatalog decode(std::string_view bytes);

  // Entries whose searchable fields hold every word of the query, folded; all for no words.
  static std::vector<Entry> filter(const AcknowledgementsCatalog& catalog, std::string_view query);
  static std::optional<std::string> licenceText(const Entry& entry,
                                                const std::map<std::string, std::string>& texts);
  static std::optional<std::string> noticeText(const Entry& entry,
                                               const std::map<std::string, std::string>& texts);
  static std::vector<Entry> entriesMissingText(const AcknowledgementsCatalog& catalog);
};

std::string_view rawValue(AcknowledgementsCatalog::Entry::Kind kind) noexcept;

}  // namespace kivo
