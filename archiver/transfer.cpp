// Moving member data without interpreting it: passing over it, copying it
// into the new archive, and storing a file unchanged.  No transfer moves
// more than the 8192-byte buffer at once.
#include <algorithm>

#include "archiver/archive.h"
#include "codec/io.h"
#include "files/names.h"

void skip() { std::fseek(arcfile, static_cast<long>(compsize), SEEK_CUR); }

void copy() {
  write_header();
  while (compsize != 0) {
    size_t n = std::min<uint32_t>(compsize, TRANSFER_BUFFER_SIZE);
    if (std::fread(buffer, 1, n, arcfile) < n) error("Can't read: %s", archive_name);
    if (std::fwrite(buffer, 1, n, outfile) < n) error("Can't write: %s", temp_name);
    compsize -= static_cast<uint32_t>(n);
  }
}

void store() {
  origsize = 0;
  crc = 0;
  for (;;) {
    int n = fread_crc(buffer, TRANSFER_BUFFER_SIZE, infile);
    if (n <= 0) break;
    // fread_crc has counted the bytes into origsize and the CRC already.
    if (std::fwrite(buffer, 1, static_cast<size_t>(n), outfile) < static_cast<size_t>(n)) error("Unable to write");
  }
  compsize = origsize;
}
