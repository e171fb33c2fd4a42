// Renders a text for a log line the way `%q` does: between double quotes,
// with every byte that could break the line or hide in it written as an
// escape, so an e-mail address from a configuration file always shows as one
// readable line whatever it holds.

#ifndef REMOTE_PLATFORM_QUOTE_H_
#define REMOTE_PLATFORM_QUOTE_H_

#include <string>
#include <string_view>

namespace platform {

// `text` between double quotes. A double quote or a backslash gets a
// backslash in front; printable characters (Unicode letters, marks, numbers,
// punctuation, symbols, and the ASCII space) stand as they are; \a \b \f \n
// \r \t \v for those controls; \xhh for any other byte below 0x20, for 0x7f
// and for every byte that is not part of valid UTF-8; \uhhhh, or \Uhhhhhhhh
// above U+FFFF, for any other character. Hex digits are lowercase.
std::string Quote(std::string_view text);

}  // namespace platform

#endif  // REMOTE_PLATFORM_QUOTE_H_
