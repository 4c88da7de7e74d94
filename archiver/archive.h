// The archive format: member headers and the primitives that move member
// data.  The layout is described in docs/FORMAT.md.
//
// An archive is a sequence of members, each a header and its data, closed
// by one zero byte.  The header is the LHA level-1 base header; a Member's
// `header` holds its bytes from the method id on (index = offset in member
// - 2).  The commands take the run and the current member as parameters.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "archiver/scratch_space.h"
#include "codec/common.h"
#include "host/host.h"

// Field positions within `header`.
inline constexpr int HDR_METHOD = 0;      // 5 bytes, "-lh5-"
inline constexpr int HDR_COMPSIZE = 5;    // 4 bytes
inline constexpr int HDR_ORIGSIZE = 9;    // 4 bytes
inline constexpr int HDR_TIME = 13;       // 2 bytes, DOS time word
inline constexpr int HDR_DATE = 15;       // 2 bytes, DOS date word
inline constexpr int HDR_ATTRIBUTE = 17;  // 1 byte, 0x20
inline constexpr int HDR_LEVEL = 18;      // 1 byte, 1
inline constexpr int HDR_NAMELEN = 19;    // 1 byte, N
inline constexpr int HDR_NAME = 20;       // N bytes
// From the end of the header (H = headersize):
inline constexpr int HDR_CRC_FROM_END = 5;      // 2 bytes at H - 5
inline constexpr int HDR_OS_FROM_END = 3;       // 1 byte at H - 3, "M"
inline constexpr int HDR_EXTSIZE_FROM_END = 2;  // 2 bytes at H - 2
inline constexpr int HDR_FIXED = 25;            // H = N + 25
inline constexpr int NAME_MAX_IN_HEADER = 255 - HDR_FIXED;  // 230

inline constexpr int HEADER_BUFFER_SIZE = 255;
inline constexpr int TRANSFER_BUFFER_SIZE = 8192;

struct Encoder;
struct Decoder;
struct Scheduler;
struct MemberPipeline;

// The current member: its header and what moving its data measures.
struct Member {
  uint8_t header[HEADER_BUFFER_SIZE];  // from the method id on
  uint8_t headersize = 0;
  uint8_t headersum = 0;
  uint16_t file_crc = 0;   // the CRC the header gives (or will)
  uint32_t timedate = 0;   // seconds, local time; set by the commands that use it
  // Reading: compressed bytes of the data.  Writing: bytes written.
  uint32_t compsize = 0;
  // Uncompressed bytes: still to come (reading) or read so far (writing).
  uint32_t origsize = 0;
  uint16_t crc = 0;        // running CRC-16 of the data moved
  bool member_failed = false;  // the verdict of extract and add, see commands.h
};

// The run: the command line, the options, the archive's and the temporary
// file's names, the open streams and the coders.
struct Run {
  int argc = 0;
  char** argv = nullptr;  // member patterns from argv[3] on
  // Option flags, false at start, set by option letters and never cleared.
  bool option_include_subdir = false;
  bool option_restore_subdir = false;
  bool option_overwrite = false;
  char archive_name[NAME_BUFFER_SIZE] = {};  // the archive, upper case, extension added
  char temp_name[NAME_BUFFER_SIZE] = {};     // the temporary archive, or the test's scratch file
  FILE* arcfile = nullptr;  // archive being read
  FILE* outfile = nullptr;  // archive being written
  // outfile written through to the disk as it grows, on a thread of the
  // run's, joined before outfile is synced a last time or closed.
  host::WriteBehind write_through;
  FILE* infile = nullptr;   // file being added
  Scheduler* scheduler = nullptr;  // the encoders' searches; made with the first of them
  Encoder* encoder = nullptr;  // made when the first file is added or expected
  Decoder* decoder = nullptr;  // made when the first compressed member is expanded
  // The run's member pipeline (see pipeline.h): the files compressed
  // ahead while add, replace or freshen run, made with the first file
  // announced, or the members expanded ahead while extract, print or test
  // run, made as they start; null when none are.
  MemberPipeline* pipeline = nullptr;
  bool pipeline_tried = false;
  // Extraction: the pipeline's workers write the members that go to the
  // current directory into files of their own (see expand_ahead.h).  Set
  // before the pipeline starts; read by its finder, and cleared by the
  // commands when a disk found full ends the files ahead.
  std::atomic<bool> files_ahead = false;
  // The transfer buffer of copying, storing, extraction and test.
  uint8_t buffer[TRANSFER_BUFFER_SIZE];
  // arcfile's stream buffer, the whole of it when more than one processor
  // works (a stream's own buffer is a block of the file system's).  The
  // run outlives the stream.
  char arc_buffer[65536];
  // The test's scratch file (its `file`, named temp_name) and its room,
  // kept from member to member; closed and removed when the run ends.
  ScratchSpace scratch;
};

// The member name of the current header, a terminated text after a read.
inline char* member_name(Member& m) { return reinterpret_cast<char*>(m.header + HDR_NAME); }

void put_to_header(Member& m, int i, int n, uint32_t x);
uint32_t get_from_a_header(const uint8_t* hdr, int i, int n);
unsigned calc_headersum(const uint8_t* hdr, uint8_t hdrsize);

// Reads the next header of arcfile into the member; true when a member was
// read, false at the end marker.  A damaged header is fatal.
bool read_header(Run& run, Member& m);
// The same from any stream; the time stamp is converted (into timedate)
// only when `with_time`.
bool read_a_header(FILE* f, Member& m, bool with_time = false);
// A look at the next header of `f`, into the member as read_a_header would
// take it; false at the end marker and at a header read_a_header would
// refuse (nothing is reported).
bool peek_header(Member& m, FILE* f);
// The same of the header at `bytes`, from the `n` bytes there.
bool peek_header(Member& m, const uint8_t* bytes, size_t n);
// The time stamp of a header read into `hdr`, in seconds, local time.
uint32_t header_timedate(const uint8_t* hdr);
// Writes the member's header to outfile at its current position.
void write_header(Run& run, Member& m);
// The member's header as write_header writes it, into `out` (at least
// WRITTEN_HEADER_SIZE bytes); returns its length.
inline constexpr int WRITTEN_HEADER_SIZE = HEADER_BUFFER_SIZE + 2;  // the size and sum bytes first
size_t header_bytes(Member& m, uint8_t* out);

// Reads up to n bytes from f into p in one block read, adds the count read
// to the member's origsize and runs those bytes through its CRC; returns
// the count (0 at end of file, where nothing changes).  A read error
// counts as end of file.
int fread_crc(Member& m, uint8_t* p, int n, FILE* f);
// Writes n bytes in one block write; a short write is fatal ("Unable to
// write").  The bytes then pass through the member's CRC.
void fwrite_crc(Member& m, const uint8_t* p, int n, FILE* f);

// A stream as the coders' source or sink: plain block reads and writes
// at the stream's position (the error indicator keeps a failed write).
ByteSource stream_source(FILE* f);
ByteSink stream_sink(FILE* f);

void seconds_to_time_date(uint16_t* time_p, uint16_t* date_p, uint32_t timedate);
uint32_t time_date_to_seconds(uint16_t time, uint16_t date);

// A failed read of the archive ("Can't read: ARCHIVE") and a failed write
// of the temporary archive ("Can't write: TEMP") end the run.
[[noreturn]] void cannot_read(const Run& run);
[[noreturn]] void cannot_write(const Run& run);

// Passes over the next n bytes of `f`.  A short way is read through: while
// the bytes are in the stream's buffer that costs no system call, where a
// seek, even one within the buffer, sets the file's offset again.
void pass_over(FILE* f, long n);

// Member data transfer.
void skip(Run& run, Member& m);   // passes over the member's data in arcfile
void copy(Run& run, Member& m);   // writes the header and data to outfile (a rewritten
                                  // header gets its header-CRC extended header recomputed)
void store(Run& run, Member& m);  // copies infile to outfile unchanged, measuring it
