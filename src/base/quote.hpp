#pragma once
// Text quoted for a log line: double quotes with escapes, so that whatever
// bytes a peer sent stay on one line and can be read back.
#include <string>
#include <string_view>

namespace onesite {

// Printable ASCII and valid UTF-8 stay as they are; the quote and the
// backslash are escaped, control characters become \n, \t, ... or \xNN
// (\u00NN for the C1 controls), and bytes that are not UTF-8 become \xNN.
std::string quoteText(std::string_view text);

}  // namespace onesite
