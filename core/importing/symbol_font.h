#pragma once

namespace kivo {

// The character a code of the Symbol font draws (Greek letters, arrows, mathematical signs),
// as Unicode; 0 for a code the font leaves empty. Codes 0xF020-0xF0FF, as documents write the
// font's characters in Unicode's private area, stand for 0x20-0xFF.
char16_t symbolFontCharacter(char32_t code) noexcept;

}  // namespace kivo
