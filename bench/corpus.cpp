#include "corpus.h"

#include <array>
#include <string_view>

namespace kivo::bench {

namespace {

// splitmix64: tiny, fast and identical everywhere.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform enough in [lo, hi] for corpus shapes.
  std::size_t between(std::size_t lo, std::size_t hi) { return lo + next() % (hi - lo + 1); }
  bool chance(unsigned percent) { return next() % 100 < percent; }
  bool chancePerMille(unsigned perMille) { return next() % 1000 < perMille; }
  template <typename T, std::size_t N>
  const T& pick(const std::array<T, N>& items) {
    return items[next() % N];
  }

 private:
  std::uint64_t state_;
};

std::uint64_t mix(std::uint64_t seed, std::uint64_t index, std::uint64_t stream) {
  Random r(seed ^ (index * 0xD1B54A32D192ED03ull) ^ (stream << 56));
  return r.next();
}

constexpr std::array<std::string_view, 96> kWords = {
    "the",     "meeting",  "project", "plan",      "notes",    "review",   "budget",
    "design",  "draft",    "ideas",   "release",   "customer", "feedback", "weekly",
    "summary", "research", "reading", "list",      "garden",   "recipe",   "travel",
    "journal", "book",     "chapter", "question",  "answer",   "problem",  "solution",
    "server",  "database", "index",   "query",     "cache",    "latency",  "memory",
    "thread",  "quickly",  "slowly",  "carefully", "today",    "tomorrow", "yesterday",
    "morning", "evening",  "and",     "or",        "but",      "with",     "without",
    "for",     "from",     "into",    "about",     "after",    "before",   "because",
    "we",      "they",     "should",  "could",     "will",     "might",    "must",
    "check",   "update",   "write",   "read",      "build",    "ship",     "test",
    "fix",     "improve",  "remove",  "add",       "move",     "rename",   "small",
    "large",   "new",      "old",     "first",     "last",     "next",     "open",
    "closed",  "simple",   "complex", "important", "urgent",   "later",    "team",
    "client",  "vendor",   "invoice", "contract",  "schedule",
};

// Mixed-script words so that folding and UTF-16 offsets meet multi-byte text.
constexpr std::array<std::string_view, 16> kForeignWords = {
    "caf\u00E9",
    "na\u00EFve",
    "Stra\u00DFe",
    "r\u00E9sum\u00E9",
    "\u00C5ngstr\u00F6m",
    "Z\u00FCrich",
    "\u6771\u4EAC",
    "\u65E5\u672C\u8A9E",
    "\u0395\u03BB\u03BB\u03AC\u03B4\u03B1",
    "\u041C\u043E\u0441\u043A\u0432\u0430",
    "\U0001F680",
    "\U0001F4DD",
    "\u00E9t\u00E9",
    "fa\u00E7ade",
    "\uD55C\uAD6D\uC5B4",
    "pi\u00F1ata",
};

constexpr std::array<std::string_view, 14> kTagRoots = {
    "work",    "home", "projects", "reading",   "ideas", "travel",  "health",
    "finance", "log",  "idea",     "reference", "inbox", "recipes", "people",
};
constexpr std::array<std::string_view, 12> kTagLeaves = {
    "projects", "q3",      "meetings", "kitchen", "books",   "2026",
    "drafts",   "archive", "clients",  "trips",   "running", "taxes",
};
constexpr std::array<std::string_view, 6> kMultiWordTags = {
    "two words", "reading list", "big ideas", "follow up", "caf\u00E9 notes", "side project",
};
constexpr std::array<std::string_view, 8> kLanguages = {
    "swift", "python", "sql", "bash", "cpp", "json", "", "js",
};
constexpr std::array<std::string_view, 10> kCodeLines = {
    "let total = items.reduce(0, +)",
    "# not a tag, just a comment",
    "SELECT id, title FROM note WHERE titleKey = ?;",
    "for i in range(10): print(i)",
    "if (count > limit) { return std::nullopt; }",
    "  \"key\": [1, 2, 3],",
    "#include <vector>",
    "echo \"[[not a link]]\" | grep note",
    "",
    "x = {\"a\": 1, \"b\": [true, false]}",
};
constexpr std::array<std::string_view, 6> kImageNames = {
    "photo", "screenshot", "diagram", "whiteboard", "receipt", "sketch",
};
constexpr std::array<std::string_view, 4> kImageExts = {"png", "jpg", "heic", "gif"};
constexpr std::array<std::string_view, 5> kFileNames = {
    "report", "invoice", "slides", "contract", "notes",
};
constexpr std::array<std::string_view, 4> kFileExts = {"pdf", "docx", "zip", "txt"};

class NoteWriter {
 public:
  NoteWriter(std::size_t index, std::uint64_t seed)
      : index_(index), seed_(seed), r_(mix(seed, index, 1)) {
    // About half the notes are plain ASCII, the way many libraries mostly are.
    const unsigned roll = static_cast<unsigned>(r_.between(0, 99));
    foreignPerMille_ = roll < 55 ? 0 : roll < 80 ? 5 : 60;
  }

  std::string write() {
    const std::size_t target = targetSize();
    if (r_.chance(12)) frontMatter();
    std::string title = Corpus::titleOf(index_, seed_);
    out_ += r_.chance(80) ? "# " + title + "\n" : title + "\n";
    if (r_.chance(70)) tagLine();
    while (out_.size() < target) block();
    return std::move(out_);
  }

 private:
  // Mostly short notes, a long tail up to tens of kilobytes.
  std::size_t targetSize() {
    unsigned roll = static_cast<unsigned>(r_.between(0, 99));
    if (roll < 45) return r_.between(40, 400);
    if (roll < 80) return r_.between(400, 4'000);
    if (roll < 96) return r_.between(4'000, 16'000);
    return r_.between(16'000, 64'000);
  }

  std::string_view word() {
    return r_.chancePerMille(foreignPerMille_) ? r_.pick(kForeignWords) : r_.pick(kWords);
  }

  std::string tag() {
    if (r_.chance(10)) return "#" + std::string(r_.pick(kMultiWordTags)) + "#";
    std::string t = "#" + std::string(r_.pick(kTagRoots));
    if (r_.chance(50)) t += "/" + std::string(r_.pick(kTagLeaves));
    if (r_.chance(15)) t += "/" + std::string(r_.pick(kTagLeaves));
    return t;
  }

  std::string wikiLink() {
    // Mostly nearby notes, some past the end of any corpus (dangling links).
    std::size_t target = r_.between(0, index_ + 16);
    std::string title = Corpus::titleOf(target, seed_);
    std::string link = "[[" + title;
    if (r_.chance(20)) link += "/" + sentenceCase(std::string(word()) + " " + std::string(word()));
    if (r_.chance(20)) link += "|" + std::string(word());
    return link + "]]";
  }

  std::string attachment() {
    if (r_.chance(60)) {
      return "![](" + std::string(r_.pick(kImageNames)) + "-" + std::to_string(r_.between(1, 999)) +
             "." + std::string(r_.pick(kImageExts)) + ")";
    }
    std::string name = std::string(r_.pick(kFileNames));
    return "[" + name + "](" + name + "-" + std::to_string(r_.between(1, 99)) + "." +
           std::string(r_.pick(kFileExts)) + ")";
  }

  static std::string sentenceCase(std::string s) {
    if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
    return s;
  }

  std::string sentence() {
    std::string s;
    const std::size_t words = r_.between(4, 18);
    for (std::size_t i = 0; i < words; ++i) {
      if (i > 0) s += ' ';
      unsigned roll = static_cast<unsigned>(r_.between(0, 199));
      if (roll < 3) {
        s += wikiLink();
      } else if (roll < 6) {
        s += tag();
      } else if (roll < 8) {
        s += "**" + std::string(word()) + "**";
      } else if (roll < 10) {
        s += "`" + std::string(word()) + "()`";
      } else if (roll < 11) {
        s += "[" + std::string(word()) + "](https://example.com/" + std::string(word()) + ")";
      } else {
        s += word();
      }
    }
    return sentenceCase(s) + ".";
  }

  void frontMatter() {
    out_ += "---\ntitle: " + Corpus::titleOf(index_, seed_) + "\ntags: [" +
            std::string(r_.pick(kTagRoots)) + ", " + std::string(r_.pick(kTagLeaves)) +
            "]\ncreated: 2026-0" + std::to_string(r_.between(1, 9)) + "-1" +
            std::to_string(r_.between(0, 9)) + "\n---\n";
  }

  void tagLine() {
    const std::size_t n = r_.between(1, 4);
    for (std::size_t i = 0; i < n; ++i) out_ += (i ? " " : "") + tag();
    out_ += "\n";
  }

  void block() {
    out_ += "\n";
    unsigned roll = static_cast<unsigned>(r_.between(0, 99));
    if (roll < 34) {
      const std::size_t n = r_.between(1, 4);
      for (std::size_t i = 0; i < n; ++i) out_ += (i ? " " : "") + sentence();
      out_ += "\n";
    } else if (roll < 46) {
      out_ += std::string(r_.between(2, 3), '#') + " " +
              sentenceCase(std::string(word()) + " " + std::string(word())) + "\n";
    } else if (roll < 60) {
      const std::size_t n = r_.between(2, 8);
      for (std::size_t i = 0; i < n; ++i) {
        out_ += r_.chance(40) ? "- [x] " : "- [ ] ";
        out_ += sentence() + "\n";
      }
    } else if (roll < 70) {
      const std::size_t n = r_.between(2, 6);
      const bool numbered = r_.chance(30);
      for (std::size_t i = 0; i < n; ++i) {
        out_ += numbered ? std::to_string(i + 1) + ". " : (r_.chance(20) ? "  - " : "- ");
        out_ += sentence() + "\n";
      }
    } else if (roll < 78) {
      out_ += "```" + std::string(r_.pick(kLanguages)) + "\n";
      const std::size_t n = r_.between(3, 24);
      for (std::size_t i = 0; i < n; ++i) out_ += std::string(r_.pick(kCodeLines)) + "\n";
      out_ += "```\n";
    } else if (roll < 86) {
      out_ += attachment() + "\n";
    } else if (roll < 91) {
      out_ += r_.chance(50) ? "> [!note] " : "> ";
      out_ += sentence() + "\n> " + sentence() + "\n";
    } else if (roll < 96) {
      out_ += "| Item | Owner | Done |\n|---|---|:-:|\n";
      const std::size_t n = r_.between(2, 6);
      for (std::size_t i = 0; i < n; ++i) {
        out_ += "| " + sentenceCase(std::string(word())) + " | " + std::string(word()) + " | " +
                (r_.chance(50) ? "yes" : "no") + " |\n";
      }
    } else if (roll < 98) {
      out_ += "$$\n\\sum_{i=1}^{n} x_i^2\n$$\n";
    } else {
      out_ += "---\n";
    }
  }

  std::size_t index_;
  std::uint64_t seed_;
  Random r_;
  unsigned foreignPerMille_;
  std::string out_;
};

}  // namespace

std::string Corpus::titleOf(std::size_t index, std::uint64_t seed) {
  Random r(mix(seed, index, 2));
  std::string title;
  const std::size_t words = r.between(1, 5);
  for (std::size_t i = 0; i < words; ++i) {
    if (i > 0) title += r.chance(5) ? "  " : " ";
    std::string_view w = r.chance(3) ? r.pick(kForeignWords) : r.pick(kWords);
    std::string part(w);
    if ((i == 0 || r.chance(25)) && part[0] >= 'a' && part[0] <= 'z') {
      part[0] = static_cast<char>(part[0] - 'a' + 'A');
    }
    title += part;
  }
  // Unique suffix so titles name one note each, as a library mostly has them.
  return title + " " + std::to_string(index);
}

std::string Corpus::generateNote(std::size_t index, std::uint64_t seed) {
  return NoteWriter(index, seed).write();
}

std::vector<std::string> Corpus::generateNotes(std::size_t count, std::uint64_t seed) {
  std::vector<std::string> notes;
  notes.reserve(count);
  for (std::size_t i = 0; i < count; ++i) notes.push_back(generateNote(i, seed));
  return notes;
}

const std::vector<std::string>& Corpus::sampleNotes() {
  static const auto notes = generateNotes(kSampleNotes, kSampleSeed);
  return notes;
}

}  // namespace kivo::bench
