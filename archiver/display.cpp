// Member names and method ids come from strangers' archives; printing them
// raw would let an archive drive the user's terminal.
#include "archiver/display.h"

#include <cstring>

std::string printable(const char* name, int length) {
  std::string s;
  s.reserve(static_cast<size_t>(length > 0 ? length : 0));
  for (int i = 0; i < length; i++) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    s.push_back(c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c));
  }
  return s;
}

std::string printable(const char* name) { return printable(name, static_cast<int>(std::strlen(name))); }
