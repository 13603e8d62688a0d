/*
 * Supplies the wording as compile-time UTF-8 literals, and inline gives each pointer a single
 * definition however many sources include the header.
 */
#pragma once

// What a person reads in the quick-open panel, the template picker and the title prompt.
namespace kivo::QuickOpenTexts {

inline constexpr const char* quickOpenCommand = "Quick Open\u2026";
inline constexpr const char* newNoteFromTemplateCommand = "New Note from Template\u2026";

inline constexpr const char* quickOpenTitle = "Quick Open";
inline constexpr const char* templatePickerTitle = "New Note from Template";
inline constexpr const char* quickOpenPlaceholder = "Open note, #tag, @section or +template";
inline constexpr const char* templatePickerPlaceholder = "Choose a template";
// Adjacent literals are joined with nothing between them, so the space ending the first piece is
// what keeps "arrows" and "choose" apart.
inline constexpr const char* quickOpenHint =
    "Type a note title, # for tags, @ for sidebar sections, + for templates. Up and down arrows "
    "choose, Return opens, Ctrl+Return opens in a new window.";
inline constexpr const char* templatePickerHint =
    "Type to filter the templates. Up and down arrows choose, Return creates the note, "
    "Ctrl+Return creates it in a new window.";
inline constexpr const char* resultsLabel = "Results";

inline constexpr const char* titlePromptMessage = "Title for the new note";
// Stands alone as the sentence under the heading when the template's name is empty; otherwise
// TemplateTitlePrompt::informativeText builds one that quotes the name.
inline constexpr const char* titlePromptNoName = "This template asks for a title.";
inline constexpr const char* titleField = "Title";
inline constexpr const char* createButton = "Create";
inline constexpr const char* cancelButton = "Cancel";

}  // namespace kivo::QuickOpenTexts
