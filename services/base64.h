// Base64 of stored text fields.
#ifndef SERVICES_BASE64_H
#define SERVICES_BASE64_H

#include <stdint.h>

// Encodes the input up to its end (a zero byte or "&", as stored fields
// end) into standard Base64 with "=" padding; writes no terminator and
// answers the number of characters written.
uint16_t b64_encode(const char *input, char *output);

#endif
