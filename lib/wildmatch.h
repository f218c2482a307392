// Shell-style wildcard matching that knows "/" as the path separator:
// "*", "?" and brackets never match "/", "**" does. Texts may be given as a
// null-terminated array of pieces matched as their concatenation, so a path
// need not be copied together before it is matched.
#pragma once

// True when the whole of `text` matches `pattern`.
bool wildmatch(const char *pattern, const char *text);

// As wildmatch, with upper-case letters of the text compared as lower case.
// The pattern is used as written, so it must be lower case to match.
bool iwildmatch(const char *pattern, const char *text);

// Matches against the concatenation of `texts` (null-terminated array).
// where > 0: only the last `where` path elements; where == 0: the whole
// text; where < 0: the whole text, then the text after each "/" in turn.
bool wildmatch_array(const char *pattern, const char *const *texts, int where);

// The same selection of text (where <= 0: the whole text), compared with
// `string` byte for byte.
bool litmatch_array(const char *string, const char *const *texts, int where);
