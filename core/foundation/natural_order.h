#pragma once

#include <memory>
#include <string_view>

struct UCollator;

namespace kivo {

// The order of names in the file manager: the current locale's, case-insensitive, runs of digits
// compared by value ("Tag 2" before "tag 10"). An instance and its copies serve one thread at a
// time.
class NaturalOrder {
 public:
  NaturalOrder();
  // Negative, zero or positive as `a` sorts before, with, or after `b`. Without a collator
  // (ICU failed to open one) the bytes decide.
  int compare(std::string_view a, std::string_view b) const;
  // Natural order with byte order breaking ties, so that sorting is total and stable.
  bool operator()(std::string_view a, std::string_view b) const {
    const int order = compare(a, b);
    return order != 0 ? order < 0 : a < b;
  }

 private:
  std::shared_ptr<UCollator> collator_;  // shared so that copies (sort comparators) are cheap
};

}  // namespace kivo
