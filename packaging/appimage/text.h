// Names from an image are the image author's bytes; printed raw they could
// move the cursor, retitle the terminal or forge a line of output.
#pragma once

#include <string>
#include <string_view>

namespace appimage {

// `text` with every byte that is not part of a printable UTF-8 character (C0
// and C1 controls, DEL, malformed sequences) written as \xHH, and a backslash
// as \\, so that the result is one line of plain text.
std::string printable(std::string_view text);

}  // namespace appimage
