#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kivo::bench {

// Realistic note texts for benchmarks: titles, front matter, nested and multi-word tags, wiki
// links, headings, to-dos, lists, tables, code blocks, attachment links and some non-ASCII
// text, from a few lines to tens of kilobytes.
//
// Fully deterministic on every platform (own generator, no std distributions): the same seed
// gives the same bytes, and note i does not depend on how many notes were asked for.
class Corpus {
 public:
  static std::vector<std::string> generateNotes(std::size_t count, std::uint64_t seed);
  static std::string generateNote(std::size_t index, std::uint64_t seed);
  // The title that note `index` carries, as its text writes it; wiki links in other notes
  // mostly point at these.
  static std::string titleOf(std::size_t index, std::uint64_t seed);

  // The sample the parse and text benchmarks share, made once per run.
  static constexpr std::size_t kSampleNotes = 1000;
  static constexpr std::uint64_t kSampleSeed = 42;
  static const std::vector<std::string>& sampleNotes();
};

}  // namespace kivo::bench
