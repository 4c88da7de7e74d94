// PROVISIONAL stub, replaced by the encoder: every file is stored.
#include "codec/encode.h"
#include "codec/io.h"
void encode() { unpackable = 1; }
