#include "importing/html_renderer.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <utility>

#include "attachments/attachment_markdown.h"
#include "crypto/digest.h"
#include "foundation/base64.h"
#include "foundation/collapse_whitespace.h"
#include "foundation/filename_key.h"
#include "importing/attachment_link_rewriter.h"
#include "parser/link_destination.h"
#include "parser/scalar_text.h"

namespace kivo {

namespace {

using Line = HTMLToMarkdown::Line;
using Kind = HTMLToMarkdown::Kind;
using Lines = std::vector<Line>;
using InlineContext = Renderer::InlineContext;
using ElementRef = std::shared_ptr<HTMLElement>;

template <class Value>
class RenderTask;

// What a step answers: a child task to run first, or the task's value.
template <class Value>
struct RenderStep {
  std::unique_ptr<RenderTask<Value>> push;
  Value value{};
};

template <class Value>
class RenderTask {
 public:
  virtual ~RenderTask() = default;
  // `value` is what the child pushed last produced; nothing on the first step and after a push.
  virtual RenderStep<Value> step(std::optional<Value> value) = 0;
};

template <class Value>
RenderStep<Value> push(std::unique_ptr<RenderTask<Value>> task) {
  return {std::move(task), {}};
}

template <class Value>
RenderStep<Value> done(Value value) {
  return {nullptr, std::move(value)};
}

template <class Value>
Value runTasks(std::unique_ptr<RenderTask<Value>> root) {
  std::vector<std::unique_ptr<RenderTask<Value>>> stack;
  stack.push_back(std::move(root));
  std::optional<Value> pending;
  while (true) {
    std::optional<Value> input = std::move(pending);
    pending.reset();
    RenderStep<Value> answer = stack.back()->step(std::move(input));
    if (answer.push) {
      stack.push_back(std::move(answer.push));
      continue;
    }
    stack.pop_back();
    if (stack.empty()) return std::move(answer.value);
    pending = std::move(answer.value);
  }
}

Line line(std::string text, Kind kind) { return Line{std::move(text), kind, false, {}}; }
Line emptyLine() { return line({}, Kind::empty); }

void dropOneTrailingLineFeed(std::string& text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
}

bool isHeading(std::string_view name) {
  return name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6';
}

bool isList(std::string_view name) { return name == "ul" || name == "ol"; }

bool isWhitespaceOnly(std::string_view text) { return trimmed(text, isWhitespaceScalar).empty(); }

std::string styleValue(const std::map<std::string, std::string>& style, const std::string& key) {
  const auto found = style.find(key);
  return found == style.end() ? std::string() : found->second;
}

// Whether an element anywhere below `element` is struck through.
bool hasStrikethroughBelow(const HTMLElement& element) {
  std::vector<const HTMLElement*> work{&element};
  while (!work.empty()) {
    const HTMLElement* current = work.back();
    work.pop_back();
    for (const HTMLNode& node : current->children) {
      if (const HTMLElement* child = elementOf(node)) {
        if (HTMLToMarkdown::isStrikethrough(*child)) return true;
        work.push_back(child);
      }
    }
  }
  return false;
}

bool isFontWeightBold(const std::string& weight) {
  if (weight == "bold" || weight == "bolder") return true;
  std::string_view digits = weight;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    if (digits[0] == '-') return false;
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  long long value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (end != digits.data() + digits.size()) return false;
  // Out of range means far above 600.
  return error == std::errc::result_out_of_range || (error == std::errc() && value >= 600);
}

bool endsWithUnescapedTilde(std::string_view text) {
  if (text.empty() || text.back() != '~') return false;
  std::size_t backslashes = 0;
  for (std::size_t i = text.size() - 1; i-- > 0 && text[i] == '\\';) ++backslashes;
  return backslashes % 2 == 0;
}

class InlineNodesTask;

// One inline element: its markers, a code span, an image or a link.
class InlineElementTask : public RenderTask<std::string> {
 public:
  InlineElementTask(Renderer& renderer, ElementRef element, InlineContext context)
      : renderer_(renderer), element_(std::move(element)), context_(context) {}
  RenderStep<std::string> step(std::optional<std::string> value) override;

 private:
  Renderer& renderer_;
  ElementRef element_;
  InlineContext context_;
  std::optional<std::vector<std::string>> markers_;  // none for links
};

class InlineNodesTask : public RenderTask<std::string> {
 public:
  InlineNodesTask(Renderer& renderer, std::span<const HTMLNode> nodes, InlineContext context)
      : renderer_(renderer), nodes_(nodes), context_(context) {}

  RenderStep<std::string> step(std::optional<std::string> value) override {
    while (true) {
      switch (phase_) {
        case Phase::next: {
          if (index_ == nodes_.size()) {
            std::string out;
            for (const Piece& piece : pieces_) out += piece.text;
            return done(std::move(out));
          }
          phase_ = Phase::piece;
          const HTMLNode& node = nodes_[index_];
          if (const auto* element = std::get_if<ElementRef>(&node))
            return push<std::string>(
                std::make_unique<InlineElementTask>(renderer_, *element, context_));
          value =
              HTMLToMarkdown::escape(HTMLToMarkdown::collapseSpaces(std::get<std::string>(node)));
          break;
        }
        case Phase::piece: {
          if (auto answer = joint(std::move(*value))) return std::move(*answer);
          value.reset();
          break;
        }
        case Phase::plainCheck: {
          restoreCounters();
          if (!value->starts_with('~')) {
            append(std::move(*value));
          } else if (auto answer = previousWithoutUnderline()) {
            return std::move(*answer);
          } else {
            append(std::move(held_));
          }
          value.reset();
          break;
        }
        case Phase::plainPrevious: {
          restoreCounters();
          pieces_.back().text = std::move(*value);
          append(std::move(held_));
          value.reset();
          break;
        }
      }
    }
  }

 private:
  enum class Phase { next, piece, plainCheck, plainPrevious };
  struct Piece {
    const HTMLNode* node;
    std::string text;
  };
  struct Counters {
    std::int64_t unsupported, undecodable, oversized, decoded;
  };

  void append(std::string text) {
    pieces_.push_back({&nodes_[index_], std::move(text)});
    ++index_;
    phase_ = Phase::next;
  }

  InlineContext withoutUnderline() const {
    InlineContext context = context_;
    context.underline = true;
    return context;
  }

  // A second rendering must not count its images again.
  RenderStep<std::string> renderAgain(const ElementRef& element) {
    saved_ = {renderer_.unsupportedImages, renderer_.undecodableImages, renderer_.oversizedImages,
              renderer_.decodedBytes};
    return push<std::string>(
        std::make_unique<InlineElementTask>(renderer_, element, withoutUnderline()));
  }

  void restoreCounters() {
    renderer_.unsupportedImages = saved_.unsupported;
    renderer_.undecodableImages = saved_.undecodable;
    renderer_.oversizedImages = saved_.oversized;
    renderer_.decodedBytes = saved_.decoded;
  }

  // A single-tilde underline beside a double-tilde strike would glue into a wrong marker.
  std::optional<RenderStep<std::string>> joint(std::string text) {
    const bool conflict =
        !pieces_.empty() && endsWithUnescapedTilde(pieces_.back().text) && text.starts_with('~');
    if (!conflict) {
      append(std::move(text));
      return std::nullopt;
    }
    std::string& previous = pieces_.back().text;
    if (previous.ends_with("~~") && text.starts_with("~~") && !text.starts_with("~~~") &&
        !endsWithUnescapedTilde(std::string_view(previous).substr(0, previous.size() - 2))) {
      previous.resize(previous.size() - 2);
      append(text.substr(2));
      return std::nullopt;
    }
    held_ = std::move(text);
    if (const auto* element = std::get_if<ElementRef>(&nodes_[index_])) {
      phase_ = Phase::plainCheck;
      return renderAgain(*element);
    }
    if (auto answer = previousWithoutUnderline()) return answer;
    append(std::move(held_));
    return std::nullopt;
  }

  std::optional<RenderStep<std::string>> previousWithoutUnderline() {
    if (const auto* element = std::get_if<ElementRef>(pieces_.back().node)) {
      phase_ = Phase::plainPrevious;
      return renderAgain(*element);
    }
    return std::nullopt;
  }

  Renderer& renderer_;
  std::span<const HTMLNode> nodes_;
  InlineContext context_;
  std::size_t index_ = 0;
  std::vector<Piece> pieces_;
  Phase phase_ = Phase::next;
  std::string held_;
  Counters saved_{};
};

RenderStep<std::string> InlineElementTask::step(std::optional<std::string> value) {
  const HTMLElement& element = *element_;
  const std::string& name = element.name;
  if (value) {
    std::string text = std::move(*value);
    if (!markers_) return done(renderer_.link(element, text));
    if (blockElements().contains(name) && !text.ends_with('\n')) text += '\n';
    for (auto marker = markers_->rbegin(); marker != markers_->rend(); ++marker)
      text = HTMLToMarkdown::wrapLines(text, *marker);
    return done(std::move(text));
  }
  if (name == "br") return done(std::string("\n"));
  if (name == "img") return done(renderer_.image(element));
  if (name == "input") return done(std::string());
  const std::map<std::string, std::string> style = element.styleDeclarations();
  const auto family = style.find("font-family");
  const bool monospace =
      name == "tt" || name == "code" || name == "kbd" || name == "samp" ||
      (name == "font" && HTMLToMarkdown::isMonospaceFamily(element.attribute("face"))) ||
      (family != style.end() && HTMLToMarkdown::isMonospaceFamily(&family->second));
  if (name != "a" && monospace)
    return done(HTMLToMarkdown::codeSpanLines(HTMLToMarkdown::plainText(element.children, false)));
  if (name == "a")
    return push<std::string>(
        std::make_unique<InlineNodesTask>(renderer_, element.children, context_));

  std::vector<std::string> markers;
  InlineContext inner;
  if (context_.bold) {
    inner.bold = true;
  } else if (name == "b" || name == "strong" ||
             isFontWeightBold(styleValue(style, "font-weight"))) {
    markers.push_back("**");
    inner.bold = true;
  }
  if (context_.italic) {
    inner.italic = true;
  } else if (name == "i" || name == "em" || name == "cite" || name == "var" ||
             styleValue(style, "font-style") == "italic") {
    markers.push_back("*");
    inner.italic = true;
  }
  if (renderer_.isGeneric && !context_.highlight && name == "mark") {
    markers.push_back("==");
    inner.highlight = true;
  } else {
    inner.highlight = context_.highlight;
  }
  const std::string decoration =
      styleValue(style, "text-decoration") + " " + styleValue(style, "text-decoration-line");
  if (context_.strike) {
    inner.strike = true;
    inner.underline = context_.underline;
  } else if (HTMLToMarkdown::isStrikethrough(element)) {
    markers.push_back("~~");
    inner.strike = true;
    inner.underline = context_.underline;
  } else if (context_.underline) {
    inner.underline = true;
  } else if (name == "u" || name == "ins" || decoration.find("underline") != std::string::npos) {
    if (!hasStrikethroughBelow(element)) {
      markers.push_back("~");
      inner.underline = true;
    }
  }
  markers_ = std::move(markers);
  return push<std::string>(std::make_unique<InlineNodesTask>(renderer_, element.children, inner));
}

// Block level.

class BlocksTask : public RenderTask<Lines> {
 public:
  BlocksTask(Renderer& renderer, std::span<const HTMLNode> nodes, bool fences)
      : renderer_(renderer), nodes_(nodes), fences_(fences) {}
  RenderStep<Lines> step(std::optional<Lines> value) override;

 private:
  void flush(std::size_t end) {
    const std::span<const HTMLNode> run = nodes_.subspan(runStart_, end - runStart_);
    if (HTMLToMarkdown::hasContent(run)) {
      Lines more = renderer_.inlineLines(run, fences_);
      lines_.insert(lines_.end(), std::make_move_iterator(more.begin()),
                    std::make_move_iterator(more.end()));
    }
  }

  Renderer& renderer_;
  std::span<const HTMLNode> nodes_;
  bool fences_;
  std::size_t index_ = 0;
  std::size_t runStart_ = 0;
  Lines lines_;
};

class BlockTask : public RenderTask<Lines> {
 public:
  BlockTask(Renderer& renderer, ElementRef element, bool fences)
      : renderer_(renderer), element_(std::move(element)), fences_(fences) {}
  RenderStep<Lines> step(std::optional<Lines> value) override;

 private:
  RenderStep<Lines> finish(Lines lines);

  Renderer& renderer_;
  ElementRef element_;
  bool fences_;
};

class ListTask : public RenderTask<Lines> {
 public:
  ListTask(Renderer& renderer, ElementRef list, std::size_t depth)
      : renderer_(renderer),
        list_(std::move(list)),
        depth_(depth),
        ordered_(list_->name == "ol"),
        number_(HTMLToMarkdown::listStart(list_->attribute("start"))) {
    const std::set<std::string> classes = list_->classNames();
    checklist_ = classes.contains("checklist") || classes.contains("apple-checklist");
  }
  RenderStep<Lines> step(std::optional<Lines> value) override;

 private:
  Renderer& renderer_;
  ElementRef list_;
  std::size_t depth_;
  bool checklist_ = false;
  bool ordered_;
  std::int64_t number_;
  std::size_t index_ = 0;
  Lines lines_;
};

class ItemTask : public RenderTask<Lines> {
 public:
  ItemTask(Renderer& renderer, std::vector<HTMLNode> own, std::vector<ElementRef> nested,
           std::size_t depth, std::string marker)
      : renderer_(renderer),
        own_(std::move(own)),
        nested_(std::move(nested)),
        depth_(depth),
        marker_(std::move(marker)) {}

  static std::unique_ptr<ItemTask> make(Renderer& renderer, const ElementRef& element,
                                        std::size_t depth, std::string marker) {
    std::vector<HTMLNode> own;
    std::vector<ElementRef> nested;
    if (element->name != "li") {
      own.emplace_back(element);
    } else {
      for (const HTMLNode& node : element->children) {
        const auto* child = std::get_if<ElementRef>(&node);
        if (child != nullptr && isList((*child)->name))
          nested.push_back(*child);
        else
          own.push_back(node);
      }
    }
    return std::make_unique<ItemTask>(renderer, std::move(own), std::move(nested), depth,
                                      std::move(marker));
  }

  RenderStep<Lines> step(std::optional<Lines> value) override {
    if (!started_) {
      started_ = true;
      return push<Lines>(std::make_unique<BlocksTask>(renderer_, own_, false));
    }
    if (value && nestedIndex_ == 0) {
      // The item's own content, whatever its blocks, becomes one marker line and tab-indented
      // continuation lines.
      const std::string indent(depth_, '\t');
      lines_.clear();
      for (Line& item : *value) {
        if (item.kind == Kind::empty) continue;
        lines_.push_back(lines_.empty() ? line(indent + marker_ + item.text, Kind::list)
                                        : line(indent + "\t" + item.text, Kind::list));
      }
      if (lines_.empty()) lines_.push_back(line(indent + marker_, Kind::list));
      std::string& first = lines_.front().text;
      while (first.ends_with(' ')) first.pop_back();
    } else if (value) {
      lines_.insert(lines_.end(), std::make_move_iterator(value->begin()),
                    std::make_move_iterator(value->end()));
    }
    if (nestedIndex_ < nested_.size()) {
      const ElementRef& list = nested_[nestedIndex_++];
      return push<Lines>(std::make_unique<ListTask>(renderer_, list, depth_ + 1));
    }
    return done(std::move(lines_));
  }

 private:
  Renderer& renderer_;
  std::vector<HTMLNode> own_;
  std::vector<ElementRef> nested_;
  std::size_t depth_;
  std::string marker_;
  bool started_ = false;
  Lines lines_;
  std::size_t nestedIndex_ = 0;
};

class TableTask : public RenderTask<Lines> {
 public:
  TableTask(Renderer& renderer, const HTMLElement& table) : renderer_(renderer) {
    // Rows in document order: sections are looked into, nested tables are not.
    std::vector<std::pair<const std::vector<HTMLNode>*, std::size_t>> work{{&table.children, 0}};
    while (!work.empty()) {
      auto& [nodes, index] = work.back();
      if (index == nodes->size()) {
        work.pop_back();
        continue;
      }
      const HTMLElement* element = elementOf((*nodes)[index++]);
      if (element == nullptr || element->name == "table") continue;
      if (element->name == "tr") {
        std::vector<const HTMLElement*> row;
        for (const HTMLNode& node : element->children)
          if (const HTMLElement* cell = elementOf(node))
            if (cell->name == "td" || cell->name == "th") row.push_back(cell);
        rows_.push_back(std::move(row));
      } else {
        work.push_back({&element->children, 0});
      }
    }
  }

  RenderStep<Lines> step(std::optional<Lines> value) override {
    if (value) {
      std::string text;
      for (const Line& item : *value) {
        if (item.kind == Kind::empty) continue;
        if (!text.empty()) text += ' ';
        text += item.text;
      }
      std::string escaped;
      for (char c : text) {
        if (c == '|') escaped += '\\';
        escaped += c;
      }
      cells_.push_back(std::move(escaped));
    }
    while (rowIndex_ < rows_.size()) {
      const std::vector<const HTMLElement*>& row = rows_[rowIndex_];
      if (cellIndex_ < row.size())
        return push<Lines>(
            std::make_unique<BlocksTask>(renderer_, row[cellIndex_++]->children, false));
      texts_.push_back(std::move(cells_));
      cells_.clear();
      ++rowIndex_;
      cellIndex_ = 0;
    }
    return done(HTMLToMarkdown::tableLines(texts_));
  }

 private:
  Renderer& renderer_;
  std::vector<std::vector<const HTMLElement*>> rows_;
  std::vector<std::vector<std::string>> texts_;
  std::vector<std::string> cells_;
  std::size_t rowIndex_ = 0;
  std::size_t cellIndex_ = 0;
};

RenderStep<Lines> BlocksTask::step(std::optional<Lines> value) {
  if (value)
    lines_.insert(lines_.end(), std::make_move_iterator(value->begin()),
                  std::make_move_iterator(value->end()));
  while (index_ < nodes_.size()) {
    const HTMLNode& node = nodes_[index_];
    const auto* element = std::get_if<ElementRef>(&node);
    if (element != nullptr && blockElements().contains((*element)->name)) {
      flush(index_);
      ++index_;
      runStart_ = index_;
      return push<Lines>(std::make_unique<BlockTask>(renderer_, *element, fences_));
    }
    ++index_;
  }
  flush(nodes_.size());
  runStart_ = nodes_.size();
  return done(std::move(lines_));
}

RenderStep<Lines> BlockTask::step(std::optional<Lines> value) {
  if (value) return finish(std::move(*value));
  const HTMLElement& element = *element_;
  const std::string& name = element.name;
  if (isHeading(name)) {
    InlineContext context;
    context.bold = true;
    const std::string rendered = renderer_.inlineText(element.children, context);
    std::string joined;
    for (std::string_view piece : detail::linesOf(rendered)) {
      if (piece.empty()) continue;
      if (!joined.empty()) joined += ' ';
      joined += piece;
    }
    const std::string text = HTMLToMarkdown::normalizeSpaces(joined);
    if (text.empty()) return done(Lines{emptyLine()});
    return done(Lines{line(std::string(name[1] - '0', '#') + " " + text, Kind::heading)});
  }
  if (isList(name)) return push<Lines>(std::make_unique<ListTask>(renderer_, element_, 0));
  if (name == "li") return push<Lines>(ItemTask::make(renderer_, element_, 0, "- "));
  if (name == "table") return push<Lines>(std::make_unique<TableTask>(renderer_, element));
  if (name == "blockquote")
    return push<Lines>(std::make_unique<BlocksTask>(renderer_, element.children, false));
  if (name == "hr") return done(Lines{line("---", Kind::rule)});
  if (name == "pre") {
    const std::string text = HTMLToMarkdown::plainText(element.children, true);
    std::vector<std::string_view> pieces = detail::linesOf(text);
    if (pieces.back().empty()) pieces.pop_back();
    Lines lines;
    for (std::string_view piece : pieces)
      lines.push_back(line(std::string(piece), fences_ ? Kind::code : Kind::text));
    if (renderer_.isGeneric && fences_ && !lines.empty()) {
      lines.front().opensFence = true;
      lines.front().info = HTMLToMarkdown::codeLanguage(element).value_or("");
    }
    return done(std::move(lines));
  }
  return push<Lines>(std::make_unique<BlocksTask>(renderer_, element.children, fences_));
}

RenderStep<Lines> BlockTask::finish(Lines lines) {
  const std::string& name = element_->name;
  if (name == "blockquote") {
    if (renderer_.isGeneric)
      while (!lines.empty() && lines.back().kind == Kind::empty) lines.pop_back();
    Lines quoted;
    for (const Line& item : lines)
      quoted.push_back(item.kind == Kind::empty ? line(">", Kind::quote)
                                                : line("> " + item.text, Kind::quote));
    return done(std::move(quoted));
  }
  if (name == "p" && renderer_.isGeneric && !lines.empty() && lines.back().kind != Kind::empty)
    lines.push_back(emptyLine());
  return done(std::move(lines));
}

RenderStep<Lines> ListTask::step(std::optional<Lines> value) {
  if (value)
    lines_.insert(lines_.end(), std::make_move_iterator(value->begin()),
                  std::make_move_iterator(value->end()));
  while (index_ < list_->children.size()) {
    const HTMLNode& node = list_->children[index_++];
    if (const auto* element = std::get_if<ElementRef>(&node)) {
      if (isList((*element)->name))
        return push<Lines>(std::make_unique<ListTask>(renderer_, *element, depth_ + 1));
      std::string marker;
      const std::optional<bool> checkbox = HTMLToMarkdown::checkboxState(**element);
      if (checklist_ || checkbox) {
        const bool checked = (*element)->classNames().contains("checked") || checkbox == true;
        marker = checked ? "- [x] " : "- [ ] ";
      } else if (ordered_) {
        marker = std::to_string(number_) + ". ";
        number_ = std::min<std::int64_t>(number_ + 1, 999'999'999);
      } else {
        marker = "- ";
      }
      return push<Lines>(ItemTask::make(renderer_, *element, depth_, std::move(marker)));
    }
    if (!isWhitespaceOnly(std::get<std::string>(node)))
      return push<Lines>(std::make_unique<ItemTask>(renderer_, std::vector<HTMLNode>{node},
                                                    std::vector<ElementRef>{}, depth_, "- "));
  }
  return done(std::move(lines_));
}

}  // namespace

std::vector<Line> Renderer::blockLines(std::span<const HTMLNode> nodes) {
  return runTasks<Lines>(std::make_unique<BlocksTask>(*this, nodes, true));
}

std::string Renderer::inlineText(std::span<const HTMLNode> nodes, InlineContext context) {
  return runTasks<std::string>(std::make_unique<InlineNodesTask>(*this, nodes, context));
}

std::vector<Line> Renderer::inlineLines(std::span<const HTMLNode> run, bool fences) {
  Lines lines;
  if (fences && HTMLToMarkdown::isMonospaceRun(run)) {
    std::string text = HTMLToMarkdown::plainText(run, false);
    dropOneTrailingLineFeed(text);
    for (std::string_view piece : detail::linesOf(text))
      lines.push_back(line(detail::withPlainSpaces(piece), Kind::code));
    return lines;
  }
  std::string text = inlineText(run, InlineContext{});
  dropOneTrailingLineFeed(text);
  for (std::string_view piece : detail::linesOf(text)) {
    std::string finished = HTMLToMarkdown::escapeLineStart(HTMLToMarkdown::normalizeSpaces(piece));
    lines.push_back(finished.empty() ? emptyLine() : line(std::move(finished), Kind::text));
  }
  return lines;
}

}  // namespace kivo
