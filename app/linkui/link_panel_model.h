#pragma once

#include <functional>
#include <string>
#include <variant>

#include "db/observation_token.h"
#include "library/property_observers.h"

namespace kivo {

// The fields of the add/edit-link popover and the user's one answer. Main thread only.
class LinkPanelModel {
 public:
  enum class Property { title, url };

  struct Apply {
    std::string title;
    std::string url;
    bool operator==(const Apply&) const = default;
  };
  struct Remove {
    bool operator==(const Remove&) const = default;
  };
  struct Cancel {
    bool operator==(const Cancel&) const = default;
  };
  using Result = std::variant<Apply, Remove, Cancel>;

  LinkPanelModel(std::string title, std::string url, bool isEditing)
      : title_(std::move(title)), url_(std::move(url)), isEditing_(isEditing) {}

  const std::string& title() const noexcept { return title_; }
  const std::string& url() const noexcept { return url_; }
  void setTitle(const std::string& title) { observers_.assign(title_, title, Property::title); }
  void setUrl(const std::string& url) { observers_.assign(url_, url, Property::url); }
  bool isEditing() const noexcept { return isEditing_; }

  // Closes the popover that shows the model; the popover installs it.
  std::function<void()> dismiss;
  // Receives the answer; the creator installs it.
  std::function<void(const Result&)> onFinish;

  // Answers once: later calls, whatever their result, do nothing.
  void finish(const Result& result);

  ObservationToken observe(std::function<void(Property)> observer) {
    return observers_.observe(std::move(observer));
  }

 private:
  PropertyObservers<Property> observers_;
  std::string title_;
  std::string url_;
  bool isEditing_;
};

}  // namespace kivo
