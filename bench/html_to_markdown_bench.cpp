// Converting 1,000 generated pages of about 50 KiB each to Markdown, beside reading the same
// pages into trees alone in one run: the ratio (convert / parseTree) is what rendering, escaping
// and joining cost on top of reading.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "importing/html_to_markdown.h"
#include "paired_samples.h"

using namespace kivo;

namespace {

constexpr int kPages = 1'000;
constexpr std::size_t kPageBytes = 50 * 1024;

std::string word(unsigned& state) {
  state = state * 1103515245u + 12345u;
  std::string out;
  const int letters = 2 + static_cast<int>((state >> 20) % 9);
  for (int k = 0; k < letters; ++k) {
    state = state * 1103515245u + 12345u;
    out.push_back(static_cast<char>('a' + (state >> 16) % 26));
  }
  return out;
}

std::string words(unsigned& state, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ' ';
    out += word(state);
  }
  return out;
}

// A page with the blocks and inline markup that exports and clippings carry.
std::string page(unsigned seed) {
  unsigned s = seed * 2654435761u + 1;
  std::string html =
      "<!DOCTYPE html><html><head><title>t</title><style>p{margin:0}</style>"
      "</head><body>";
  while (html.size() < kPageBytes) {
    s = s * 1103515245u + 12345u;
    switch ((s >> 16) % 7) {
      case 0:
        html += "<h2>" + words(s, 4) + "</h2>";
        break;
      case 1:
        html += "<p>" + words(s, 12) + " <b>" + words(s, 2) + "</b> <i>" + words(s, 3) +
                "</i> &amp; <a href=\"https://example.org/" + word(s) + "\">" + words(s, 2) +
                "</a> snake_case 1*2 [x] " + words(s, 20) + "</p>";
        break;
      case 2:
        html += "<ul>";
        for (int i = 0; i < 5; ++i) html += "<li>" + words(s, 6) + "</li>";
        html += "<li>" + words(s, 2) + "<ul><li>" + words(s, 4) + "</li></ul></li></ul>";
        break;
      case 3:
        html += "<table><tr><th>" + word(s) + "</th><th>" + word(s) + "</th></tr>";
        for (int i = 0; i < 4; ++i)
          html += "<tr><td>" + words(s, 3) + "</td><td>" + words(s, 2) + "</td></tr>";
        html += "</table>";
        break;
      case 4:
        html += "<pre class=\"language-cpp\"><code>int " + word(s) + " = 1;\nreturn " + word(s) +
                ";\n</code></pre>";
        break;
      case 5:
        html += "<blockquote><p>" + words(s, 15) + "</p></blockquote>";
        break;
      default:
        html += "<div><span style=\"font-weight:700\">" + words(s, 3) + "</span> <u>" +
                words(s, 2) + "</u> <s>" + word(s) + "</s><br>" + words(s, 8) +
                " &nbsp;&mdash; </div>";
        break;
    }
  }
  return html + "</body></html>";
}

const std::vector<std::string>& pages() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out;
    out.reserve(kPages);
    for (int i = 0; i < kPages; ++i) out.push_back(page(static_cast<unsigned>(i)));
    return out;
  }();
  return all;
}

void BM_ConvertPagesBesideParseTree(benchmark::State& state) {
  std::vector<double> converting, reading;
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (int i = 0, n = bench::sampleCount(); i < n; ++i) {
      converting.push_back(bench::millisecondsOf([&] {
        bytes = 0;
        for (const std::string& html : pages())
          bytes += HTMLToMarkdown::convert(html, std::nullopt, std::nullopt, false, true)
                       .markdown.size();
      }));
      reading.push_back(bench::millisecondsOf([&] {
        for (const std::string& html : pages()) {
          bool flattened = false;
          benchmark::DoNotOptimize(HTMLToMarkdown::parseTree(html, flattened));
        }
      }));
    }
  }
  bench::report(state, converting, reading, pages().size());
  state.counters["markdown_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ConvertPagesBesideParseTree)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
