#include "journal/three_way_merge.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kivo {
namespace {

// Beyond this many line edits an alignment gives up on the middle: the search's memory grows
// with the square of the edit count.
constexpr int kMaxEdits = 2000;
constexpr int kUnmatched = -1;

bool canonicallyEqual(const std::string& a, const std::string& b) {
  if (a == b) return true;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return false;
  icu::UnicodeString na = nfc->normalize(icu::UnicodeString::fromUTF8(a), status);
  icu::UnicodeString nb = nfc->normalize(icu::UnicodeString::fromUTF8(b), status);
  return U_SUCCESS(status) && na == nb;
}

// Cuts at every line feed, keeping empty pieces: k line feeds give k + 1 lines.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
}

// One identifier per distinct line content, shared by the three texts of a merge.
class LineTable {
 public:
  std::vector<int> identify(const std::vector<std::string_view>& lines) {
    std::vector<int> ids;
    ids.reserve(lines.size());
    for (auto line : lines) {
      auto [it, inserted] = ids_.try_emplace(line, static_cast<int>(ids_.size()));
      ids.push_back(it->second);
    }
    return ids;
  }

 private:
  std::unordered_map<std::string_view, int> ids_;
};

// Greedy shortest-edit search on a[p..p+n) against b[p..p+m); records matches into `match`.
void alignMiddle(const std::vector<int>& a, const std::vector<int>& b, int p, int n, int m,
                 std::vector<int>& match) {
  const int dMax = std::min(n + m, kMaxEdits);
  const int offset = dMax + 1;
  std::vector<int> v(static_cast<std::size_t>(2 * dMax + 3), 0);
  // trace[d] holds V over diagonals -d..d as left by pass d - 1.
  std::vector<std::vector<int>> trace;
  auto at = [&](std::vector<int>& array, int k) -> int& {
    return array[static_cast<std::size_t>(k + offset)];
  };

  for (int d = 0; d <= dMax; ++d) {
    trace.emplace_back(v.begin() + (offset - d), v.begin() + (offset + d + 1));
    for (int k = -d; k <= d; k += 2) {
      int x =
          (k == -d || (k != d && at(v, k - 1) < at(v, k + 1))) ? at(v, k + 1) : at(v, k - 1) + 1;
      int y = x - k;
      while (x < n && y < m &&
             a[static_cast<std::size_t>(p + x)] == b[static_cast<std::size_t>(p + y)]) {
        ++x;
        ++y;
      }
      at(v, k) = x;
      if (x < n || y < m) continue;

      // Backtrack from the end, pass by pass, matching the diagonal runs.
      x = n;
      y = m;
      for (int e = d; e >= 0; --e) {
        const std::vector<int>& saved = trace[static_cast<std::size_t>(e)];
        auto prevV = [&](int diagonal) { return saved[static_cast<std::size_t>(diagonal + e)]; };
        int kk = x - y;
        int prevX = 0;
        int prevY = 0;
        if (e > 0) {
          int prev;
          if (kk == -e) {
            prev = kk + 1;
          } else if (kk == e) {
            prev = kk - 1;
          } else {
            prev = prevV(kk - 1) < prevV(kk + 1) ? kk + 1 : kk - 1;
          }
          prevX = prevV(prev);
          prevY = prevX - prev;
        }
        while (x > prevX && y > prevY) {
          if (x <= n && y <= m) match[static_cast<std::size_t>(p + x - 1)] = p + y - 1;
          --x;
          --y;
        }
        x = prevX;
        y = prevY;
      }
      return;
    }
  }
}

// For each line of `a` (base), the index of the line of `b` (one side) matched to it, or
// kUnmatched. Matches join equal lines and increase strictly on both sides.
std::vector<int> align(const std::vector<int>& a, const std::vector<int>& b) {
  const int bigN = static_cast<int>(a.size());
  const int bigM = static_cast<int>(b.size());
  std::vector<int> match(a.size(), kUnmatched);

  int p = 0;
  while (p < bigN && p < bigM && a[static_cast<std::size_t>(p)] == b[static_cast<std::size_t>(p)]) {
    match[static_cast<std::size_t>(p)] = p;
    ++p;
  }
  if (p == bigN) return match;

  int ea = bigN;
  int eb = bigM;
  if (p < bigN && p < bigM) {
    while (ea > p && eb > p &&
           a[static_cast<std::size_t>(ea - 1)] == b[static_cast<std::size_t>(eb - 1)]) {
      --ea;
      --eb;
      match[static_cast<std::size_t>(ea)] = eb;
    }
  }
  const int n = ea - p;
  const int m = eb - p;
  if (n == 0 || m == 0) return match;
  alignMiddle(a, b, p, n, m, match);
  return match;
}

bool sameIds(const std::vector<int>& x, std::size_t xFrom, std::size_t xTo,
             const std::vector<int>& y, std::size_t yFrom, std::size_t yTo) {
  return xTo - xFrom == yTo - yFrom && std::equal(x.begin() + static_cast<std::ptrdiff_t>(xFrom),
                                                  x.begin() + static_cast<std::ptrdiff_t>(xTo),
                                                  y.begin() + static_cast<std::ptrdiff_t>(yFrom));
}

}  // namespace

bool operator==(const MergeResult& a, const MergeResult& b) {
  if (a.kind != b.kind) return false;
  return a.kind == MergeResult::Kind::conflict || canonicallyEqual(a.text, b.text);
}

MergeResult ThreeWayMerge::merge(const std::string& base, const std::string& ours,
                                 const std::string& theirs) {
  if (theirs == ours) return MergeResult::clean(ours);
  if (base == ours) return MergeResult::clean(theirs);
  if (base == theirs) return MergeResult::clean(ours);

  const auto baseLines = splitLines(base);
  const auto ourLines = splitLines(ours);
  const auto theirLines = splitLines(theirs);
  LineTable table;
  const auto baseIds = table.identify(baseLines);
  const auto ourIds = table.identify(ourLines);
  const auto theirIds = table.identify(theirLines);
  const auto toOurs = align(baseIds, ourIds);
  const auto toTheirs = align(baseIds, theirIds);

  const std::size_t nb = baseIds.size();
  const std::size_t no = ourIds.size();
  const std::size_t nt = theirIds.size();
  std::vector<std::string_view> out;
  auto append = [&out](const std::vector<std::string_view>& lines, std::size_t from,
                       std::size_t to) {
    out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(from),
               lines.begin() + static_cast<std::ptrdiff_t>(to));
  };

  std::size_t b = 0, o = 0, t = 0;
  for (;;) {
    std::size_t run = 0;
    while (b + run < nb && toOurs[b + run] == static_cast<int>(o + run) &&
           toTheirs[b + run] == static_cast<int>(t + run)) {
      ++run;
    }
    if (run > 0) {
      append(baseLines, b, b + run);
      b += run;
      o += run;
      t += run;
      continue;
    }
    if (b == nb && o == no && t == nt) break;

    std::size_t s = b;
    while (s < nb && (toOurs[s] == kUnmatched || toTheirs[s] == kUnmatched)) ++s;
    std::size_t oEnd = s < nb ? static_cast<std::size_t>(toOurs[s]) : no;
    std::size_t tEnd = s < nb ? static_cast<std::size_t>(toTheirs[s]) : nt;

    if (sameIds(ourIds, o, oEnd, baseIds, b, s)) {
      append(theirLines, t, tEnd);
    } else if (sameIds(theirIds, t, tEnd, baseIds, b, s)) {
      append(ourLines, o, oEnd);
    } else if (sameIds(theirIds, t, tEnd, ourIds, o, oEnd)) {
      append(ourLines, o, oEnd);
    } else {
      return MergeResult::conflict();
    }
    b = s;
    o = oEnd;
    t = tEnd;
  }

  std::string merged;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) merged.push_back('\n');
    merged.append(out[i]);
  }
  return MergeResult::clean(std::move(merged));
}

ChangeSet ThreeWayMerge::changeSet(const std::string& from, const std::string& to) {
  const icu::UnicodeString oldUnits = icu::UnicodeString::fromUTF8(from);
  const icu::UnicodeString newUnits = icu::UnicodeString::fromUTF8(to);
  const std::int32_t n = oldUnits.length();
  const std::int32_t m = newUnits.length();
  ChangeSet result;
  if (oldUnits == newUnits) {
    if (n > 0) result.sections.push_back(ChangeSet::Retain{n});
    return result;
  }

  const std::int32_t shorter = std::min(n, m);
  std::int32_t prefix = 0;
  while (prefix < shorter && oldUnits.charAt(prefix) == newUnits.charAt(prefix)) ++prefix;
  if (prefix > 0 && U16_IS_LEAD(oldUnits.charAt(prefix - 1))) --prefix;
  std::int32_t suffix = 0;
  while (suffix < shorter - prefix &&
         oldUnits.charAt(n - 1 - suffix) == newUnits.charAt(m - 1 - suffix)) {
    ++suffix;
  }
  if (suffix > 0 && U16_IS_TRAIL(oldUnits.charAt(n - suffix))) --suffix;

  if (prefix > 0) result.sections.push_back(ChangeSet::Retain{prefix});
  std::string insert;
  newUnits.tempSubStringBetween(prefix, m - suffix).toUTF8String(insert);
  result.sections.push_back(ChangeSet::Replace{n - prefix - suffix, std::move(insert)});
  if (suffix > 0) result.sections.push_back(ChangeSet::Retain{suffix});
  return result;
}

}  // namespace kivo
