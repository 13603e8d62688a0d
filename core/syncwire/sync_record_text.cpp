// Mutations, pull pages and push answers read straight from their text when it is written as
// this client writes its records: the JSON parser, which builds a tree of every value and copies
// each text twice, cost more than everything else the client does with a page of its own changes.
#include <charconv>
#include <cstring>

#include "syncwire/sync_plain_text.h"
#include "syncwire/sync_protocol.h"

namespace kivo {

namespace {

// Walks a text of one exact form; any byte that does not fit leaves `ok` false, and the text
// goes to the JSON parser instead. Only what the parser reads as the same value is taken:
// keys in their order, no white space, text of printable ASCII without escapes, and whole
// numbers of at most 16 digits without a sign or leading zeros.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool ok() const noexcept { return ok_; }
  bool atEnd() const noexcept { return ok_ && at_ == text_.size(); }
  std::size_t position() const noexcept { return at_; }

  // The literal `part` comes next.
  bool literal(std::string_view part) {
    if (ok_ && text_.substr(at_, part.size()) == part) {
      at_ += part.size();
      return true;
    }
    return fail();
  }
  // `part` comes next: taken if so, nothing moves if not.
  bool maybe(std::string_view part) {
    if (!ok_ || text_.substr(at_, part.size()) != part) return false;
    at_ += part.size();
    return true;
  }

  std::string text() {
    if (!literal("\"")) return {};
    const char* start = text_.data() + at_;
    const void* quote = std::memchr(start, '"', text_.size() - at_);
    if (quote == nullptr) {
      fail();
      return {};
    }
    const std::size_t length = static_cast<const char*>(quote) - start;
    if (!isPlainJSONText(std::string_view(start, length))) {
      fail();
      return {};
    }
    at_ += length + 1;
    return std::string(start, length);
  }

  std::optional<std::string> optionalText() {
    if (maybe("null")) return std::nullopt;
    return text();
  }

  // The items of a list whose "[" was read, up to its "]" and with it, each read by `item`,
  // false for an item in another form.
  template <class Item>
  bool items(Item&& item) {
    if (maybe("]")) return true;
    do
      if (!item()) return fail();
    while (maybe(","));
    return literal("]");
  }

  std::vector<std::string> texts() {
    std::vector<std::string> out;
    if (literal("["))
      items([&] {
        out.push_back(text());
        return ok_;
      });
    return out;
  }

  std::int64_t integer() {
    std::size_t digits = 0;
    while (at_ + digits < text_.size() && text_[at_ + digits] >= '0' && text_[at_ + digits] <= '9')
      ++digits;
    if (!ok_ || digits == 0 || digits > 16 || (digits > 1 && text_[at_] == '0')) {
      fail();
      return 0;
    }
    std::int64_t value = 0;
    std::from_chars(text_.data() + at_, text_.data() + at_ + digits, value);
    at_ += digits;
    return value;
  }

  bool boolean() {
    if (maybe("true")) return true;
    if (!maybe("false")) fail();
    return false;
  }

  bool fail() noexcept {
    ok_ = false;
    return false;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

// The nine members of a mutation as wireText writes them, after the opening brace; false when
// the text is in another form.
bool readMutationMembers(Cursor& in, SyncMutation& m) {
  in.literal("\"mutationId\":");
  m.mutationId = in.text();
  in.literal(",\"entityType\":");
  const std::optional<SyncEntityType> type = SyncWire::entityType(in.text());
  if (!type) in.fail();
  in.literal(",\"entityId\":");
  m.entityId = in.text();
  in.literal(",\"parentRevision\":");
  m.parentRevision = in.integer();
  in.literal(",\"tombstone\":");
  m.tombstone = in.boolean();
  in.literal(",\"payloadFormat\":");
  m.payloadFormat = in.integer();
  in.literal(",\"ciphertext\":");
  m.ciphertext = in.optionalText();
  in.literal(",\"payloadRef\":");
  m.payloadRef = in.optionalText();
  in.literal(",\"blobRefs\":");
  m.blobRefs = in.texts();
  if (!in.ok()) return false;
  m.entityType = *type;
  return true;
}

// One entity written as SyncEntity::wireText writes it, not checked yet; nullopt when the text is
// in another form.
std::optional<SyncEntity> readEntity(Cursor& in) {
  SyncEntity e;
  in.literal("{");
  if (!readMutationMembers(in, e.mutation)) return std::nullopt;
  in.literal(",\"revision\":");
  e.revision = in.integer();
  in.literal(",\"sequence\":");
  e.sequence = in.integer();
  in.literal(",\"receivedAt\":");
  e.receivedAt = in.integer();
  in.literal("}");
  if (!in.ok()) return std::nullopt;
  return e;
}

}  // namespace

std::optional<SyncMutation> SyncMutation::fromCanonicalText(std::string_view text) {
  Cursor in(text);
  SyncMutation m;
  in.literal("{");
  if (!readMutationMembers(in, m)) return std::nullopt;
  in.literal("}");
  if (!in.atEnd()) return std::nullopt;
  return m;
}

std::optional<SyncPushText> SyncPushText::fromCanonicalText(std::string_view body) {
  Cursor in(body);
  SyncPushText push;
  in.literal("{\"mutations\":[");
  in.items([&] {
    const std::size_t start = in.position();
    SyncMutation m;
    in.literal("{");
    if (!readMutationMembers(in, m) || !in.literal("}")) return false;
    push.texts.push_back(body.substr(start, in.position() - start));
    push.mutations.push_back(std::move(m));
    return true;
  });
  in.literal("}");
  if (!in.atEnd()) return std::nullopt;
  return push;
}

std::string SyncPushText::bodyOf(const std::vector<SyncMutation>& mutations) {
  std::string text = "{\"mutations\":[";
  for (const SyncMutation& mutation : mutations) {
    if (text.back() != '[') text += ',';
    text += mutation.wireText();
  }
  text += "]}";
  return text;
}

SyncEntity SyncEntity::fromText(std::string_view text) {
  Cursor in(text);
  if (std::optional<SyncEntity> e = readEntity(in); e && in.atEnd()) {
    check(*e);
    return std::move(*e);
  }
  return fromJSON(parseSyncJSON(text));
}

SyncMutation SyncMutation::fromText(std::string_view text) {
  if (std::optional<SyncMutation> m = fromCanonicalText(text)) return std::move(*m);
  return fromJSON(parseSyncJSON(text));
}

std::optional<SyncPullResult> SyncPullResult::fromCanonicalText(std::string_view text) {
  Cursor in(text);
  SyncPullResult page;
  in.literal("{\"changes\":[");
  in.items([&] {
    std::optional<SyncEntity> change = readEntity(in);
    if (change) page.changes.push_back(std::move(*change));
    return change.has_value();
  });
  in.literal(",\"cursor\":");
  page.cursor = in.integer();
  in.literal(",\"hasMore\":");
  page.hasMore = in.boolean();
  in.literal("}");
  if (!in.atEnd()) return std::nullopt;
  // Checked once the whole text is known to be in this form, in the order fromJSON checks them.
  for (const SyncEntity& change : page.changes) SyncEntity::check(change);
  return page;
}

std::optional<SyncPushResult> SyncPushResult::fromCanonicalText(std::string_view text) {
  static constexpr std::pair<std::string_view, SyncMutationResult::Status> kStatuses[] = {
      {"\"accepted\"", SyncMutationResult::Status::accepted},
      {"\"conflict\"", SyncMutationResult::Status::conflict},
      {"\"missing_blob\"", SyncMutationResult::Status::missingBlob},
      {"\"mutation_reused\"", SyncMutationResult::Status::mutationReused},
  };
  Cursor in(text);
  SyncPushResult answer;
  in.literal("{\"results\":[");
  in.items([&] {
    SyncMutationResult& result = answer.results.emplace_back();
    in.literal("{\"mutationId\":");
    result.mutationId = in.text();
    in.literal(",\"status\":");
    bool known = false;
    for (const auto& [name, status] : kStatuses)
      if (in.maybe(name)) {
        result.status = status;
        known = true;
        break;
      }
    if (!known) return false;
    if (in.maybe(",\"entity\":") && !(result.entity = readEntity(in))) return false;
    if (in.maybe(",\"current\":") && !(result.current = readEntity(in))) return false;
    return in.literal("}");
  });
  in.literal("}");
  if (!in.atEnd()) return std::nullopt;
  for (const SyncMutationResult& result : answer.results) {
    if (result.entity) SyncEntity::check(*result.entity);
    if (result.current) SyncEntity::check(*result.current);
  }
  return answer;
}

SyncPullResult SyncPullResult::fromText(std::string_view text) {
  if (std::optional<SyncPullResult> page = fromCanonicalText(text)) return std::move(*page);
  return fromJSON(parseSyncJSON(text));
}

SyncPushResult SyncPushResult::fromText(std::string_view text) {
  if (std::optional<SyncPushResult> answer = fromCanonicalText(text)) return std::move(*answer);
  return fromJSON(parseSyncJSON(text));
}

}  // namespace kivo
