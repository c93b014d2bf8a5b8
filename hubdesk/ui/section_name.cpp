/*
 * Tests the first character, then each byte as unsigned, so non-ASCII UTF-8 text passes.
 */
#include "hubdesk/ui/section_name.h"

bool IsSafeSectionName(const std::string& name) {
  if (name.empty() || name.front() == '[' || name.front() == ';') return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == ']' || c == '=') return false;
  }
  return true;
}
