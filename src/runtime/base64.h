#pragma once
// Base64 encoding (RFC 4648 alphabet, "=" padding, no line breaks), used for
// HTTP Basic credentials. No shared state: any thread may call it.

#include "runtime/uniString.h"

namespace base64 {

// Encodes the NUL-terminated input into output and ends it with a NUL. The
// caller provides room for 4 * ceil(strlen(input) / 3) + 1 bytes. A null
// input encodes as the empty text; a null output writes nothing.
void encode(const char *input, char *output);

// The encoded form of the text's bytes (every byte value allowed, NUL too).
uniString::utf8 encode(const uniString::utf8 &input);

} // namespace base64
