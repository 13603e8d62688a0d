#include "library/property_observers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kivo::test {
namespace {

enum class Shown { title, count };

// A view that ends its observation when it closes, as a widget does when it is destroyed.
struct View {
  View(PropertyObservers<Shown>& observers, std::vector<std::string>& heard, std::string name)
      : token(observers.observe([&heard, name](Shown) { heard.push_back(name); })) {}
  ObservationToken token;
};

using Heard = std::vector<std::string>;

TEST(PropertyObserversTest, AViewClosedByAnotherObserverIsNotToldAgain) {
  PropertyObservers<Shown> observers;
  Heard heard;
  std::optional<View> later;
  // Told first, it closes the view observing after it: that view, whose captures a real widget
  // would have freed, must not be told of this change either.
  ObservationToken closer = observers.observe([&](Shown) {
    heard.push_back("closer");
    later.reset();
  });
  later.emplace(observers, heard, "later");

  observers.notify(Shown::title);
  EXPECT_EQ(heard, (Heard{"closer"}));
  observers.notify(Shown::count);
  EXPECT_EQ(heard, (Heard{"closer", "closer"}));
}

TEST(PropertyObserversTest, AViewOpenedWhileTheyAreToldHearsFromTheNextChange) {
  PropertyObservers<Shown> observers;
  Heard heard;
  std::optional<View> added;
  ObservationToken adder = observers.observe([&](Shown) {
    heard.push_back("adder");
    if (!added) added.emplace(observers, heard, "added");
  });

  observers.notify(Shown::title);
  EXPECT_EQ(heard, (Heard{"adder"}));
  observers.notify(Shown::title);
  EXPECT_EQ(heard, (Heard{"adder", "adder", "added"}));
}

}  // namespace
}  // namespace kivo::test
