#pragma once

#include <string_view>

namespace kivo {

// Whether a CloudKit container identifier is well formed: "iCloud." and at least two pieces of
// ASCII letters, digits and "-" joined by ".", at most 255 bytes in all.
bool isValidContainerIdentifier(std::string_view text);

}  // namespace kivo
