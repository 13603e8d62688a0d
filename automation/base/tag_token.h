#pragma once

#include <string>
#include <string_view>

namespace kivo {

// The written form of a tag path in a note ("#path" or "#path#"); "#" and the path as stored
// when it cannot be written as a tag.
std::string tagTokenOrRaw(std::string_view path);

}  // namespace kivo
