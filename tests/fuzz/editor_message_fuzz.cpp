// Input: one message as the editor page would post it. Decoding either refuses it with an
// EditorDecodingError or yields a message whose ranges, identifiers and sizes hold; any other
// exception or a crash is a fault.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <type_traits>

#include "editor/editor_bridge.h"
#include "editor/editor_decoding_error.h"
#include "editor/editor_to_host_message.h"

namespace {

using Message = kivo::EditorToHostMessage;

void require(bool condition) {
  if (!condition) std::abort();
}

void checkDecoded(const Message& message) {
  std::visit(
      [](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Message::RecoveryText>) {
          require(!m.noteId.empty() && m.baseRevision >= 0);
        } else if constexpr (std::is_same_v<T, Message::ScrollChanged>) {
          require(std::isfinite(m.scrollTop) && m.scrollTop >= 0);
        } else if constexpr (std::is_same_v<T, kivo::HeadingMenuRequest>) {
          require(m.line >= 1 && m.level >= 1 && m.level <= 6 && !m.menuId.empty());
        } else if constexpr (std::is_same_v<T, kivo::TableMenuRequest>) {
          require(m.row >= 0 && m.column >= 0 && m.row < m.rows && m.column < m.columns &&
                  !m.menuId.empty());
        } else if constexpr (std::is_same_v<T, kivo::CalloutMenuRequest>) {
          require(!m.menuId.empty());
        } else if constexpr (std::is_same_v<T, Message::FoldState>) {
          require(m.folds.size() <= kivo::EditorBridge::maxFoldEntries);
          for (const auto& fold : m.folds) require(fold.validated().has_value());
        } else if constexpr (std::is_same_v<T, Message::FormatStateChanged>) {
          require(!m.state.headingLevel ||
                  (*m.state.headingLevel >= 1 && *m.state.headingLevel <= 6));
        } else if constexpr (std::is_same_v<T, kivo::EditLinkRequest>) {
          require(m.from >= 0 && m.to >= m.from);
        } else if constexpr (std::is_same_v<T, Message::InsertAttachments>) {
          require(!m.items.empty() && !m.insertId.empty());
          std::int64_t total = 0;
          for (const auto& item : m.items) {
            require(!item.filename.empty());
            require(static_cast<std::int64_t>(item.dataBase64.size()) <=
                    kivo::EditorBridge::base64Length(kivo::EditorBridge::maxAttachmentBytes));
            total += static_cast<std::int64_t>(item.dataBase64.size());
          }
          require(total <=
                  kivo::EditorBridge::base64Length(kivo::EditorBridge::maxAttachmentTotalBytes));
        } else if constexpr (std::is_same_v<T, Message::PasteAttachments>) {
          require(!m.items.empty() && !m.insertId.empty() && !m.sourceNoteId.empty() &&
                  kivo::PastedAttachment::areValid(m.items));
        } else if constexpr (std::is_same_v<T, Message::AttachmentsRefused>) {
          require(!m.filenames.empty());
        } else if constexpr (std::is_same_v<T, Message::CutAttachments>) {
          require(!m.filenames.empty());
          for (const auto& name : m.filenames) require(!name.empty());
        } else if constexpr (std::is_same_v<T, Message::QuickLook>) {
          require(!m.filename.empty());
        } else if constexpr (std::is_same_v<T, Message::AttachmentTap> ||
                             std::is_same_v<T, Message::AttachmentMenu>) {
          require(m.from >= 0 && m.to >= m.from && !m.filename.empty());
        } else if constexpr (std::is_same_v<T, kivo::FrozenForClose>) {
          require(!m.requestId.empty());
          require(m.ok ? (m.sha256 && m.sha256->size() == 64 && !m.reason)
                       : (!m.sha256 && m.reason));
        }
      },
      message.payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    auto message = Message::decode(input);
    checkDecoded(message);
    // Decoding is a pure function of the bytes.
    require(Message::decode(input) == message);
  } catch (const kivo::EditorDecodingError&) {
  }
  return 0;
}
