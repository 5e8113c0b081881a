// cstring_internal.h - what the string operations share (private to src/support).
#pragma once

// Exactly tab, line feed, carriage return and space; vertical tab and form
// feed are not blanks.
inline bool cstring_is_blank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
