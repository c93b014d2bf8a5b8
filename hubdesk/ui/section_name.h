#pragma once
// Peer data as an ini section name: a server box's vendor-product-serial text names the section of a
// bound printer in the user settings, so a text that could end the section, start a key or a new line
// is never written as one.
#include <string>

// Not empty, no "[" or ";" at its start, and no "]", "=", line break or other control character.
bool IsSafeSectionName(const std::string& name);
