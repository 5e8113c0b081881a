// spool_internal.h - helpers the spool's operations share
#pragma once

#include <string>
#include <string_view>

// Appends `text` to `out` as a part of a file name: letters, digits and
// ".-_@+" as they are, every other byte as %XX, so that no text leads out of
// the spool and two texts never give the same name.
void spool_escape_append(std::string &out, std::string_view text);

// Whether `text` is six letters or digits (mkstemp's characters, whatever
// the locale) and nothing after them.
bool spool_unique_is(const char *text);
