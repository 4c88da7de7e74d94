// Add: one file on disk becomes one member of the archive being written.
//
// The member's header goes out first as a placeholder of its final size,
// so the data can follow it directly in one pass; once the data is written
// and measured the header is rewritten in place with the sizes, CRC and
// time stamp.  The file is first run through the "-lh5-" encoder; when the
// encoder reports that its output would not be smaller than the input, the
// compressed bytes are void and the file is stored unchanged ("-lh0-") over
// them.  Stored data is never shorter than the void output it replaces, so
// nothing stale is left behind the member.
//
// Everything that can refuse a file (it cannot be opened, its name does not
// fit the header, it is too large for the 32-bit size fields) is decided
// before a byte is written or the old archive is moved: a replace or
// freshen whose add returns 0 copies the old member unchanged, and that
// needs the old archive still at the member's data.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "archiver/archive.h"
#include "archiver/commands.h"
#include "archiver/display.h"
#include "codec/encode.h"
#include "host/host.h"

namespace {

// The size fields of a header are 32 bits wide.
constexpr uint64_t SIZE_LIMIT = uint64_t{1} << 32;
constexpr uint8_t ATTRIBUTE_ARCHIVE = 0x20;
constexpr uint8_t HEADER_LEVEL = 1;
constexpr uint8_t OS_ID_MSDOS = 'M';
constexpr int METHOD_STORED_DIGIT = 3;  // the "5" of "-lh5-"

struct AddState {
  long headerpos = 0;  // the new member's header in outfile
  long arcpos = 0;     // its first data byte
  uint32_t ftimedate = 0;
};
AddState state;

Encoder& encoder(Run& run) {
  if (run.encoder == nullptr && (run.encoder = new_encoder()) == nullptr) error("Out of memory.");
  return *run.encoder;
}

// The encoder's marks go to standard output as they come.
void show_mark(void*, const char* text) {
  if (text[0] == '.' && text[1] == 0)
    host::progress('.');
  else
    std::fputs(text, stdout);
}

// True when the file can become a member; otherwise the refusal is printed.
bool admissible(Member& m, const char* fname, const char* on_disk) {
  size_t namelen = strnlen(member_name(m), HEADER_BUFFER_SIZE - HDR_NAME);
  if (namelen > static_cast<size_t>(NAME_MAX_IN_HEADER)) {
    // The header size byte would wrap and the archive would be corrupt.
    std::printf("Name too long: %s\n", printable(fname).c_str());
    return false;
  }
  host::FileInfo info;
  if (host::stat(on_disk, &info) == 0 && info.size >= SIZE_LIMIT) {
    std::printf("File too large: %s\n", printable(fname).c_str());
    return false;
  }
  return true;
}

}  // namespace

void expect(Run& run, const char* on_disk) {
  Encoder& e = encoder(run);
  if (!encode_takes_hints(e)) return;
  host::Peek peek;
  if (!host::open_peek(on_disk, &peek)) {
    encode_expect(e, 0, nullptr, nullptr);
    return;
  }
  encode_expect(e, peek.size, host::read_peek, &peek);
  host::close_peek(&peek);
}

uint32_t get_ftime(const char* fname) {
  host::FileInfo info;
  if (host::stat(fname, &info) != 0) return 0;
  return static_cast<uint32_t>(info.mtime);
}

bool add(Run& run, Member& m, const char* fname, bool replace_flag, const char* on_disk) {
  state.ftimedate = on_disk ? get_ftime(on_disk) : 0;
  // The open refuses directories and special files (a FIFO would hang the
  // run, and a directory must not replace a member with an empty one).
  run.infile = on_disk ? host::open_read(on_disk) : nullptr;
  if (!run.infile) {
    std::printf("Can't open %s\n", printable(fname).c_str());
    return false;
  }
  if (!admissible(m, fname, on_disk)) {
    std::fclose(run.infile);
    run.infile = nullptr;
    return false;
  }

  if (replace_flag) {
    std::printf("Replacing %s ", printable(fname).c_str());
    skip(run, m);
  } else {
    std::printf("Adding %s ", printable(fname).c_str());
  }

  state.headerpos = std::ftell(run.outfile);
  auto namelen = static_cast<uint8_t>(std::strlen(member_name(m)));
  m.header[HDR_NAMELEN] = namelen;
  m.headersize = static_cast<uint8_t>(namelen + HDR_FIXED);
  std::memcpy(m.header + HDR_METHOD, "-lh5-", 5);
  write_header(run, m);
  state.arcpos = std::ftell(run.outfile);

  const EncodeResult r = encode(encoder(run), run.infile, host::bytes_left(run.infile), run.outfile, Progress{show_mark, nullptr});
  m.origsize = r.origsize;
  m.compsize = r.compsize;
  m.crc = r.crc;
  if (r.unpackable) {
    m.header[HDR_METHOD + METHOD_STORED_DIGIT] = '0';
    std::rewind(run.infile);
    std::fseek(run.outfile, state.arcpos, SEEK_SET);
    store(run, m);
  }
  m.file_crc = m.crc;
  std::fclose(run.infile);
  run.infile = nullptr;

  put_to_header(m, HDR_COMPSIZE, 4, m.compsize);
  put_to_header(m, HDR_ORIGSIZE, 4, m.origsize);
  uint16_t time = 0, date = 0;
  seconds_to_time_date(&time, &date, state.ftimedate);
  put_to_header(m, HDR_TIME, 2, time);
  put_to_header(m, HDR_DATE, 2, date);
  m.header[HDR_ATTRIBUTE] = ATTRIBUTE_ARCHIVE;
  m.header[HDR_LEVEL] = HEADER_LEVEL;
  m.header[m.headersize - HDR_OS_FROM_END] = OS_ID_MSDOS;
  m.header[m.headersize - HDR_EXTSIZE_FROM_END] = 0;
  m.header[m.headersize - HDR_EXTSIZE_FROM_END + 1] = 0;

  std::fseek(run.outfile, state.headerpos, SEEK_SET);
  write_header(run, m);
  std::fseek(run.outfile, 0, SEEK_END);

  // The saving in tenths of a percent; 16-bit like the listing's figure.
  const uint16_t saved = m.origsize == 0 ? 0 : static_cast<uint16_t>(1000 - ratio(m.compsize, m.origsize));
  std::printf(" %d.%d%%\n", saved / 10, saved % 10);
  return true;
}
