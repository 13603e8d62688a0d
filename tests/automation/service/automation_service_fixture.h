#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "automation/base/automation_error.h"
#include "automation/service/automation_service.h"
#include "store/tag_text.h"
#include "test_support/error_of.h"
#include "test_support/store_fixture.h"

namespace kivo::test {

// A library in a private folder and services over it, with the clock fixed at at(100).
class AutomationServiceTest : public StoreTest {
 protected:
  AutomationService service(NoteScope scope = {}, AutomationService::BeforeCommit before = {},
                            AutomationService::AfterCommit after = {}) {
    AutomationContext context;
    context.now = [] { return at(100); };
    return AutomationService(AutomationLibrary{paths_, db_, store_}, std::move(context),
                             std::move(scope), std::move(before), std::move(after));
  }
  static NoteScope scopeOf(std::vector<std::string> names) {
    NoteScope scope;
    for (const std::string& name : names) scope.onlyKeys.push_back(tagKey(name));
    scope.onlyNames = std::move(names);
    return scope;
  }
  template <class F>
  static std::optional<AutomationError> failure(F&& body) {
    return errorOf<AutomationError>(std::forward<F>(body));
  }
  std::string modifiedAt(const std::string& id) {
    return scalar<std::string>("SELECT modifiedAt FROM note WHERE id = ?", id).value_or("");
  }
  // Another writer changes the note, as another process would.
  void otherWriter(const std::string& id, const std::string& text) {
    store_.commitText(id, text, revision(id), at(50), false);
  }
};

}  // namespace kivo::test
