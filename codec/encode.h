// The "-lh5-" encoder.
#pragma once

// Compresses infile, from its current position to its end, into outfile at
// its current position.  Expects origsize, compsize, unpackable and crc to
// be 0.  On return origsize is the number of input bytes read, crc their
// CRC-16, compsize the number of bytes written, and unpackable is 1 when
// the output was cut off (it would have reached the size of the input read
// so far; the output is then void).  Prints one "." after each block of
// input read.  Every byte produced has been handed to outfile on return.
void encode();

// A hint that the file at `path` is to be compressed soon, by a later
// encode() of that file.  A small file's search may then start at once on
// another thread; encode() uses the result only if the bytes it reads are
// the very bytes searched, so nothing but the speed depends on the hint.
void encode_expect(const char* path);
