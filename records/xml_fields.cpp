/*
 * Typed reads layered on XML_READER's own: each hands `name` to the reader, changes the caller's
 * value only on a successful read, and reports whether the element was dealt with.
 */
#include "records/xml_fields.h"

#include <cstdlib>
#include <cstring>

bool read_text(XML_READER& xp, const char* name, char* buf, int len) {
  if (xp.read_chars(name, buf, len)) return true;
  // A failed read of this element may leave part of an item in the buffer.
  if (len > 0 && xp.tag_is(name)) buf[len - 1] = '\0';
  return false;
}

bool read_flag(XML_READER& xp, const char* name, bool& value) {
  if (xp.read_bool(name, value)) return true;
  return xp.tag_is(name);
}

// Keeps the low 32 bits of the parsed number: 4294967297 is stored as 1.
bool read_uint32(XML_READER& xp, const char* name, uint32_t& value) {
  unsigned long long x = 0;
  if (!xp.read_ulonglong(name, x)) return false;
  value = static_cast<uint32_t>(x);
  return true;
}

bool read_uint64(XML_READER& xp, const char* name, uint64_t& value) {
  unsigned long long x = 0;
  if (!xp.read_ulonglong(name, x)) return false;
  value = static_cast<uint64_t>(x);
  return true;
}

// Splits a local copy in place. With `max` 2, "3 4 5" stores 3 and 4, sets the count to 2 and
// drops the 5.
bool read_int_list(XML_READER& xp, const char* name, int* values, int max, int* count) {
  char text[256];
  if (!read_text(xp, name, text, sizeof(text))) return false;
  int n = 0;
  char* save = nullptr;
  for (char* piece = strtok_r(text, " ", &save); piece != nullptr && n < max;
       piece = strtok_r(nullptr, " ", &save)) {
    values[n++] = static_cast<int>(strtol(piece, nullptr, 10));
  }
  if (count != nullptr) *count = n;
  return true;
}
