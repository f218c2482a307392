// Reader of the daemon configuration file: section headers, parameter lines,
// continuation lines, comments and the &include / &merge directives. It knows
// nothing of the parameters themselves; loadparm supplies the handlers.
#pragma once

// What a section handler tells the reader.
enum pm_section_result {
    PM_SECTION_FAIL = 0, // the header is bad: the parse fails
    PM_SECTION_OK = 1,
    PM_SECTION_STOP = 2, // stop here without error (globals-only load)
};

// Operations on the saved copies of the global values around an include.
enum pm_vars_op {
    PM_VARS_PUSH,
    PM_VARS_RESET,
    PM_VARS_POP,
};

struct pm_handlers {
    pm_section_result (*section)(char *name);
    bool (*parameter)(char *name, char *value);
    bool (*vars)(pm_vars_op op);
};

// Parses `filename` with `h`; true on success. Files named by &include and
// &merge directives are parsed with the same handlers and line buffer.
bool pm_process(const char *filename, const pm_handlers &h);
