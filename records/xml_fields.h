// Small typed reads shared by the record parsers, on top of XML_READER: each reads the
// element `name` when it is the current tag and answers whether it did.
#pragma once

#include <cstdint>

#include "support/xml_reader.h"

/// read_chars that leaves `buf` terminated even when the content did not fit.
bool read_text(XML_READER& xp, const char* name, char* buf, int len);
/// read_bool that claims the element even when its value is not taken: an empty
/// "<name></name>" has then already been consumed whole, and skipping it as unknown would
/// swallow the rest of the document.
bool read_flag(XML_READER& xp, const char* name, bool& value);
/// An unsigned 64-bit number kept in 32 bits.
bool read_uint32(XML_READER& xp, const char* name, uint32_t& value);
bool read_uint64(XML_READER& xp, const char* name, uint64_t& value);
/// Up to `max` decimal integers separated by blanks into `values`; returns how many were
/// read through `count` (when not null). The text is at most 255 bytes.
bool read_int_list(XML_READER& xp, const char* name, int* values, int max, int* count);
