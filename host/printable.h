// Names shown to a terminal.  Member names come from strangers' archives
// and file names from anyone who may write a directory: printed raw, they
// could drive the user's terminal (clear it, set its title, reorder the
// text shown).  Every message that shows a name shows it through
// printable, which puts a "?" in the place of
//  - each byte below 0x20 and the byte 0x7F;
//  - each C1 control in its UTF-8 form (C2 80 to C2 9F, CSI among them);
//  - each bidirectional override or isolate in UTF-8 (U+202A to U+202E,
//    U+2066 to U+2069).
// Every other byte stays as it is: names from Japanese systems are stored
// in Shift-JIS, whose lead bytes lie from 0x80 up.
#pragma once

#include <cstddef>
#include <string>

std::string printable(const char* name);
// The first `length` bytes of `name` (which may hold a zero byte).
std::string printable(const char* name, size_t length);
// At most the first `most` bytes of the zero-terminated `name`.
std::string printable_start(const char* name, size_t most);
