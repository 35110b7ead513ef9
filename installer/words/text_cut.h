// Texts cut to a byte cap without splitting a UTF-8 character.
#pragma once
#include <cstddef>
#include <string>

// text's first cap bytes at most, cut before a character that would not
// fit whole, so that what is left stays valid UTF-8.
inline std::string utf8_cut(const std::string &text, size_t cap)
{
    if (text.size() <= cap)
        return text;
    size_t end = cap;
    // Back to the first byte of the character that straddles the cut.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        end--;
    return text.substr(0, end);
}
