// How a message shows text it quotes from a user or a file: nothing in it can
// move the cursor, change colours or hide what follows on a terminal.
#pragma once
#include <string>
#include <string_view>

namespace sim {

// Escapes, as \n, \r, \t or \xNN: the C0 controls (0x00-0x1F), DEL, the C1
// controls (U+0080-U+009F, written C2 80-C2 9F in UTF-8) and any byte that is
// not part of valid UTF-8 (such as a raw 0x80-0x9F); with `backslash`,
// backslashes too. Valid UTF-8 text otherwise stays as it is.
std::string escaped(std::string_view s, bool backslash);

// A user's text in a message: in single quotes, escaped, backslashes included.
inline std::string in_quotes(std::string_view s) { return "'" + escaped(s, true) + "'"; }

}  // namespace sim
