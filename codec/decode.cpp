// PROVISIONAL stub, replaced by the decoder.
#include "codec/decode.h"
#include "host/host.h"
void decode_start() {}
void decode(unsigned, uint8_t*) { error("Bad table"); }
