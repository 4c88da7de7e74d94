// The version stamp kept in the program and the banner printed from it.
//
// The stamp is a fixed text of keyed fields: "program_version_number="
// followed by exactly four characters of version, then "program_name="
// and the title, which runs to the end of the text.  The banner is read
// back out of it, so the stamp is the one place where the version lives.
#include <cstdio>
#include <cstring>

#include "archiver/driver.h"

extern const char program_version[];
extern const char _program_author[];
const char program_version[] =
    "program_version_number=1.20program_name=BRUZO File Compression Archiver for DOS (Aug 16 1992)";
const char _program_author[] = "program_author=The BRUZO developers";

static_assert(sizeof(program_version) == 94);

void show_version(const char* version) {
  if (!version) return;
  static constexpr const char NAME_KEY[] = "program_name=";
  static constexpr const char NUMBER_KEY[] = "program_version_number=";
  const char* name = std::strstr(version, NAME_KEY);
  if (name) std::printf("%s", name + sizeof NAME_KEY - 1);
  const char* number = std::strstr(version, NUMBER_KEY);
  if (number) {
    if (name) std::printf(", ");
    std::printf("Version %4.4s", number + sizeof NUMBER_KEY - 1);
  }
  if (name || number) std::printf("\n");
}
