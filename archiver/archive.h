// The archive format: member headers and the primitives that move member
// data.  The layout is described in docs/FORMAT.md.
//
// An archive is a sequence of members, each a header and its data, closed
// by one zero byte.  The header is the LHA level-1 base header; `header`
// holds its bytes from the method id on (index = offset in member - 2).
#pragma once

#include <cstdint>
#include <cstdio>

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

// The current member.
extern uint8_t header[HEADER_BUFFER_SIZE];
extern uint8_t headersize;
extern uint8_t headersum;
extern uint16_t file_crc;
extern uint32_t timedate;  // seconds, local time; set by the commands that use it
// The transfer buffer of copying, storing, extraction and test.
extern uint8_t buffer[TRANSFER_BUFFER_SIZE];

// The member in transit.
extern FILE* arcfile;  // archive being read
extern FILE* outfile;  // archive being written
extern FILE* infile;   // file being added
// Reading: compressed bytes of the member's data.  Writing: bytes written.
extern uint32_t compsize;
// Uncompressed bytes: still to come (reading) or read so far (writing).
extern uint32_t origsize;
// Running CRC-16; the commands set it to 0 before each member's data.
extern uint16_t crc;

// Reads up to n bytes from f into p in one block read, adds the count read
// to origsize and runs those bytes through the CRC; returns the count (0 at
// end of file, where nothing changes).  A read error counts as end of file.
int fread_crc(uint8_t* p, int n, FILE* f);
// Writes n bytes in one block write; a short write is fatal ("Unable to
// write").  The bytes then pass through the CRC.
void fwrite_crc(const uint8_t* p, int n, FILE* f);

// The member name of the current header, a terminated text after a read.
inline char* member_name() { return reinterpret_cast<char*>(header + HDR_NAME); }

void put_to_header(int i, int n, uint32_t x);
uint32_t get_from_a_header(const uint8_t* hdr, int i, int n);
unsigned calc_headersum(const uint8_t* hdr, uint8_t hdrsize);

// Reads the next header of arcfile into the current member; 1 when a member
// was read, 0 at the end marker.  A damaged header is fatal.
int read_header();
// The same from any stream into the caller's storage (255-byte buffer);
// the time stamp is converted only when `a_timedate` is not null.
int read_a_header(uint8_t* a_header, uint8_t* a_headersize, uint8_t* a_headersum, uint32_t* a_compsize,
                  uint32_t* a_origsize, uint32_t* a_timedate, uint16_t* a_file_crc, FILE* a_file);
// The time stamp of a header read into `hdr`, in seconds, local time.
uint32_t header_timedate(const uint8_t* hdr);
// Writes the current header to outfile at its current position.
void write_header();

void seconds_to_time_date(uint16_t* time_p, uint16_t* date_p, uint32_t timedate);
uint32_t time_date_to_seconds(uint16_t time, uint16_t date);

// Member data transfer.
void skip();   // passes over the current member's data in arcfile
void copy();   // writes the current header and data to outfile (a rewritten
               // header gets its header-CRC extended header recomputed)
void store();  // copies infile to outfile unchanged, measuring it
