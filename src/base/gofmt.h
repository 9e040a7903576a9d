// Small text helpers for the system's Go-style message formats.
//
// `Quote` is %q (a double-quoted string with Go's escapes), `JoinList` is %v
// of a list of strings ("[a b]"). Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// Go's strconv.Quote: printable runes as they are, \a \b \f \n \r \t \v \\ \",
// other runes below U+10000 as \uXXXX, above as \UXXXXXXXX, and each byte that
// is not valid UTF-8 as \xNN.
std::string Quote(std::string_view s);

// Go's %v of a []string: "[" + elements joined by one blank + "]".
std::string JoinList(const std::vector<std::string>& items);

// Join with an arbitrary separator ("a,b,c").
std::string Join(const std::vector<std::string>& items, std::string_view sep);

// Decodes one UTF-8 sequence at s[i]. Returns the rune and sets `len` to the
// number of bytes consumed; an invalid or truncated sequence (overlong forms,
// surrogates and values above U+10FFFF included) gives -1 with len = 1.
int DecodeRune(std::string_view s, size_t i, size_t* len);

}  // namespace base
