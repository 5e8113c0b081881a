// cstring_blank.h - the blanks of the trim operations (private to src/support).
#pragma once

// Exactly tab, line feed, carriage return and space; vertical tab and form
// feed are not blanks.
inline bool cstring_is_blank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
