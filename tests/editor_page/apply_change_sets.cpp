// kivo_apply_change_sets <base text file> <change sets file>: the second file holds a JSON array
// of change sets in the order they were posted; prints the text they make of the base text.
// Exit status 1 with the reason on standard error when a change set does not fit.
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "foundation/change_set.h"

namespace {

std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot read ") + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: kivo_apply_change_sets <base text file> <change sets file>\n";
    return 2;
  }
  try {
    std::string text = readFile(argv[1]);
    const auto sets = nlohmann::json::parse(readFile(argv[2]));
    for (const auto& set : sets) text = kivo::ChangeSet::fromJson(set).apply(text);
    std::cout << text;
    return 0;
  } catch (const std::exception& error) {
    std::cerr << error.what() << '\n';
    return 1;
  }
}
