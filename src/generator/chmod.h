// Permission tweaks from --chmod and the daemon's chmod settings: a rule
// string is parsed once into AND/OR masks, then applied to each mode.
#pragma once

#include <cstdint>
#include <sys/types.h>

constexpr uint8_t CHMOD_X_KEEP = 1;     // the clause used "X"
constexpr uint8_t CHMOD_DIRS_ONLY = 2;  // "D" prefix
constexpr uint8_t CHMOD_FILES_ONLY = 4; // "F" prefix

struct chmod_mode_struct {
    chmod_mode_struct *next;
    int32_t mode_and;
    int32_t mode_or;
    uint8_t flags;
};

// Appends the clauses of `modestr` to `*root_mode_ptr`; returns the first new
// node, or null on a syntax error (the list is then left unchanged).
chmod_mode_struct *parse_chmod(const char *modestr, chmod_mode_struct **root_mode_ptr);
mode_t tweak_mode(mode_t mode, const chmod_mode_struct *chmod_modes);
void free_chmod_mode(chmod_mode_struct *chmod_modes);

// The --chmod rules given on the command line.
extern chmod_mode_struct *chmod_modes;
// The module's incoming or outgoing chmod rules, null when none (set by the
// daemon session, applied by the file list and the attribute setter).
extern chmod_mode_struct *daemon_chmod_modes;
