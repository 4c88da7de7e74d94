// Writing archives by hand for tests: member headers with chosen fields,
// deliberately damaged ones included, followed by raw data.  Nothing here
// uses the program's own code, so a fixture can catch a fault in it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

using Bytes = std::vector<uint8_t>;

// CRC-16/ARC, computed bit by bit.
uint16_t slow_crc16(const Bytes& data, uint16_t start = 0);
uint16_t slow_crc16(const std::string& data, uint16_t start = 0);

struct FixtureMember {
  std::string method = "-lh0-";
  std::string name;
  Bytes data;                          // the bytes after the header (extended headers included)
  std::optional<uint32_t> compsize;    // default: data.size()
  uint32_t origsize = 0;
  uint16_t time = 0, date = 0;         // DOS words
  uint8_t attribute = 0x20;
  uint8_t level = 1;
  uint16_t crc = 0;
  uint8_t os = 'M';
  uint16_t ext_size = 0;               // size of the first extended header
  std::optional<uint8_t> headersize;   // default: name length + 25
  std::optional<uint8_t> namelen;      // default: name length
  std::optional<uint8_t> headersum;    // default: the correct sum
  Bytes extra;                         // bytes after the CRC, before the os id (stretch the header)
};

// A stored member with the right sizes and CRC.
FixtureMember stored(const std::string& name, const Bytes& data, uint16_t time = 0, uint16_t date = 0);
FixtureMember stored(const std::string& name, const std::string& text, uint16_t time = 0, uint16_t date = 0);
// A member with the given method whose data is an already compressed stream.
FixtureMember compressed(const std::string& name, const Bytes& stream, const Bytes& original,
                         const std::string& method = "-lh5-");
// A stored member without data behind a chain of 40000 two-byte extended
// headers: passing over them prints far more than a pipe holds, so a run
// whose output nobody reads stops inside that member.
FixtureMember holding_member(const std::string& name);
// DOS time and date words.
uint16_t dos_time(int hour, int minute, int second);
uint16_t dos_date(int year, int month, int day);

// The header bytes (size byte, sum, body) of a member.
Bytes header_bytes(const FixtureMember& m);
// Header and data of every member, then the end marker unless told not to.
Bytes archive_bytes(const std::vector<FixtureMember>& members, bool end_marker = true);
// A member as an archive's level-1 headers give it, for reading back
// archives that other programs wrote.
struct ParsedMember {
  std::string method, name;
  uint32_t origsize = 0;
  uint16_t crc = 0;
  uint8_t level = 0;
  uint16_t ext_size = 0;  // size of the first extended header
  Bytes data;             // the member's data, behind its extended headers
};
// The members in order, up to the end marker; parsing stops at anything
// that runs past the end of the bytes.
std::vector<ParsedMember> parse_archive(const Bytes& archive);

// Text from a small vocabulary: compresses well, and is long enough for
// several blocks and many 8192-byte pieces.
Bytes prose(size_t n, uint32_t seed);
// Bytes no LZ77 coder can shrink, so every LHA writer stores them.
Bytes noise(size_t n, uint32_t seed);

// An extended header of `size` bytes (type byte 0x00 followed by filler),
// whose last two bytes give `next` as the size of the following one.
Bytes extended_header(uint16_t size, uint16_t next = 0);

}  // namespace testing_support
