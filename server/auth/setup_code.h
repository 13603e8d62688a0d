#pragma once

#include <string>
#include <string_view>

namespace kivo {

// The installation's private setup code: twenty letters and digits that are hard to mistake
// for one another, in four groups ("7KQ2M-..."), 100 random bits.
std::string newSetupCode();
// A code of the same letters in `groups` groups of `groupLength`, 5 random bits a letter.
std::string newGroupedCode(int groups, int groupLength);
// The form codes are compared in: capitals, without the hyphens and spaces one may type.
std::string normalizedSetupCode(std::string_view typed);
// What the database keeps of a code.
std::string setupCodeDigest(std::string_view typed);

}  // namespace kivo
