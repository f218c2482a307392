// The daemon's parameter table and values. Global-level values (the seven
// global-only parameters plus one copy of every module parameter) live in
// one record; each module gets its own copy of the module part when its
// section first appears. Strings are stored as written and expanded from the
// environment on every read; other kinds are expanded and converted when set.
// Every string a load stores or an accessor hands out lives in the load's
// arena, which the next load (or lp_unload) frees whole.
#include "daemon/loadparm.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <syslog.h>

#include "base/exit.h"
#include "common.h"
#include "daemon/params.h"
#include "log/log.h"
#include "options/options.h"
#include "util/util.h"
#include "util/util2.h"

namespace {

// X-lists of the module parameters: (label, field).
#define MODULE_STRINGS(X)                                                                                              \
    X("auth users", auth_users)                                                                                        \
    X("charset", charset)                                                                                              \
    X("comment", comment)                                                                                              \
    X("dont compress", dont_compress)                                                                                  \
    X("exclude from", exclude_from)                                                                                    \
    X("exclude", exclude)                                                                                              \
    X("filter", filter)                                                                                                \
    X("gid", gid)                                                                                                      \
    X("hosts allow", hosts_allow)                                                                                      \
    X("hosts deny", hosts_deny)                                                                                        \
    X("include from", include_from)                                                                                    \
    X("include", include)                                                                                              \
    X("incoming chmod", incoming_chmod)                                                                                \
    X("lock file", lock_file)                                                                                          \
    X("log file", log_file)                                                                                            \
    X("log format", log_format)                                                                                        \
    X("name", name)                                                                                                    \
    X("outgoing chmod", outgoing_chmod)                                                                                \
    X("post-xfer exec", postxfer_exec)                                                                                 \
    X("pre-xfer exec", prexfer_exec)                                                                                   \
    X("refuse options", refuse_options)                                                                                \
    X("secrets file", secrets_file)                                                                                    \
    X("uid", uid)

// These two are kept apart from the other strings because their rows get kind P_PATH, for which
// do_parameter cuts trailing slashes. In every other way they are strings, with the same field
// type and the same accessor.
#define MODULE_PATHS(X)                                                                                                \
    X("path", path)                                                                                                    \
    X("temp dir", temp_dir)

// Held as int, not bool, because set_boolean writes through an int pointer and module_int reads an
// int at the field's offset. An int also leaves room for the -1 that two of the defaults use.
#define MODULE_BOOLS(X)                                                                                                \
    X("fake super", fake_super)                                                                                        \
    X("forward lookup", forward_lookup)                                                                                \
    X("ignore errors", ignore_errors)                                                                                  \
    X("ignore nonreadable", ignore_nonreadable)                                                                        \
    X("list", list)                                                                                                    \
    X("munge symlinks", munge_symlinks)                                                                                \
    X("numeric ids", numeric_ids)                                                                                      \
    X("read only", read_only)                                                                                          \
    X("reverse lookup", reverse_lookup)                                                                                \
    X("strict modes", strict_modes)                                                                                    \
    X("transfer logging", transfer_logging)                                                                            \
    X("use chroot", use_chroot)                                                                                        \
    X("write only", write_only)

#define MODULE_INTS(X)                                                                                                 \
    X("max connections", max_connections)                                                                              \
    X("max verbosity", max_verbosity)                                                                                  \
    X("timeout", timeout)

// These turn list entries into fields of local_vars. The same lists also give the table rows, the
// string copies in add_a_section and the accessors, so one new entry reaches all four; its
// accessor still needs a declaration in loadparm.h.
#define DECLARE_STRING(label, field) const char *field;
#define DECLARE_INT(label, field) int field;

struct global_vars {
    const char *bind_address;
    int listen_backlog;
    int max_connections; // of the whole daemon; a module's own limit is separate
    const char *motd_file;
    const char *pid_file;
    int tovel_port;
    const char *socket_options;
};

struct local_vars {
    MODULE_STRINGS(DECLARE_STRING)
    MODULE_PATHS(DECLARE_STRING)
    MODULE_BOOLS(DECLARE_INT)
    MODULE_INTS(DECLARE_INT)
    int syslog_facility;
};

// One assignment of this struct copies the whole global level, which is how do_vars_op saves and
// restores it. Only the string pointers are copied, and they stay good because the arena frees
// nothing before the next load.
struct all_vars {
    global_vars g;
    local_vars l;
};

// String fields not named here stay null, which an accessor reads as "", and numbers stay 0, which
// for both connection limits means no limit. The strings set here are literals outside the arena,
// so they outlive every arena_release.
const all_vars defaults = [] {
    all_vars v{};
    v.g.listen_backlog = 5;
    v.l.dont_compress = "*.gz *.zip *.z *.rpm *.deb *.iso *.bz2 *.t[gb]z *.7z *.mp[34] *.mov *.avi *.ogg *.jpg *.jpeg"
                        " *.png *.lzo *.rzip *.lzma *.rar *.ace *.gpg *.xz *.txz *.lz *.tlz";
    v.l.lock_file = "/var/run/toveld.lock";
    v.l.log_format = "%o %h [%a] %m (%u) %f %l";
    v.l.forward_lookup = 1;
    v.l.list = 1;
    // set_boolean stores only 0 or 1, so -1 can only mean that no valid setting was read.
    v.l.munge_symlinks = -1;
    v.l.numeric_ids = -1;
    v.l.read_only = 1;
    v.l.reverse_lookup = 1;
    v.l.strict_modes = 1;
    v.l.use_chroot = 1;
    v.l.max_verbosity = 1;
    v.l.syslog_facility = LOG_DAEMON;
    return v;
}();

// All zero until lp_unload or lp_load first copies the defaults in, so an accessor called before
// that gives 0 or "".
all_vars Vars;
item_list section_list; // local_vars, one per module
item_list Vars_stack;   // saved copies of Vars for &include
// While this is true, parameter lines go to the global level, whatever module number
// current_module still holds.
bool in_globals;
int current_module = -1;

enum parm_kind { P_BOOL, P_INTEGER, P_STRING, P_PATH, P_ENUM };
enum parm_scope { P_GLOBAL, P_LOCAL };

// The kind must fit the type of the field at the offset: P_STRING and P_PATH write a const char
// pointer, the other three an int. Nothing checks this, since do_parameter casts by kind alone.
struct parm_struct {
    const char *label;
    parm_kind kind;
    parm_scope scope;
    size_t offset; // into global_vars or local_vars
};

// A label may stand once per scope. "max connections" has two rows, one in each struct, and
// map_parameter picks between them by the section being read.
const parm_struct parm_table[] = {
    {"address", P_STRING, P_GLOBAL, offsetof(global_vars, bind_address)},
    {"listen backlog", P_INTEGER, P_GLOBAL, offsetof(global_vars, listen_backlog)},
    {"max connections", P_INTEGER, P_GLOBAL, offsetof(global_vars, max_connections)},
    {"motd file", P_STRING, P_GLOBAL, offsetof(global_vars, motd_file)},
    {"pid file", P_STRING, P_GLOBAL, offsetof(global_vars, pid_file)},
    {"port", P_INTEGER, P_GLOBAL, offsetof(global_vars, tovel_port)},
    {"socket options", P_STRING, P_GLOBAL, offsetof(global_vars, socket_options)},
#define ROW_STRING(label, field) {label, P_STRING, P_LOCAL, offsetof(local_vars, field)},
#define ROW_PATH(label, field) {label, P_PATH, P_LOCAL, offsetof(local_vars, field)},
#define ROW_BOOL(label, field) {label, P_BOOL, P_LOCAL, offsetof(local_vars, field)},
#define ROW_INT(label, field) {label, P_INTEGER, P_LOCAL, offsetof(local_vars, field)},
    MODULE_STRINGS(ROW_STRING) MODULE_PATHS(ROW_PATH) MODULE_BOOLS(ROW_BOOL) MODULE_INTS(ROW_INT)
    {"syslog facility", P_ENUM, P_LOCAL, offsetof(local_vars, syslog_facility)},
};

struct facility_word {
    const char *name;
    int value;
};

// "security" is a second name for LOG_AUTH. "kern" can be chosen only by name, because its value
// is 0 and set_facility takes only numbers above 0.
const facility_word facilities[] = {
    {"auth", LOG_AUTH},     {"cron", LOG_CRON},     {"daemon", LOG_DAEMON}, {"kern", LOG_KERN},
    {"lpr", LOG_LPR},       {"mail", LOG_MAIL},     {"news", LOG_NEWS},     {"security", LOG_AUTH},
    {"syslog", LOG_SYSLOG}, {"user", LOG_USER},     {"uucp", LOG_UUCP},     {"local0", LOG_LOCAL0},
    {"local1", LOG_LOCAL1}, {"local2", LOG_LOCAL2}, {"local3", LOG_LOCAL3}, {"local4", LOG_LOCAL4},
    {"local5", LOG_LOCAL5}, {"local6", LOG_LOCAL6}, {"local7", LOG_LOCAL7},
};

// The load's strings, carved from blocks of ARENA_BLOCK bytes (a longer
// string gets a block of its own size). Nothing is freed singly: the value
// a repeated parameter replaces stays until the whole arena goes.
constexpr size_t ARENA_BLOCK = 4096;

// The string bytes follow directly after this header, at (char *)(block + 1). They hold only
// characters, so arena_alloc does no alignment.
struct arena_block {
    arena_block *next;
    size_t size; // bytes after the header
    size_t used;
};

// The head of the list is the block that new strings are carved from; the blocks behind it are
// kept only to be freed.
arena_block *arena;

char *arena_alloc(size_t len)
{
    // used never exceeds size, so the subtraction cannot wrap. With 4000 of 4096 bytes used, a
    // 200-byte string does not fit in the 96 left and starts a new current block, while a
    // 5000-byte string gets its own block behind the current one, and the 96 bytes stay available.
    if (!arena || arena->size - arena->used < len) {
        size_t size = std::max(len, ARENA_BLOCK);
        auto *b = (arena_block *)malloc(sizeof(arena_block) + size);
        if (!b)
            out_of_memory("string_set");
        b->size = size;
        // A block that a long string fills goes behind the current one, so
        // the room left there is still used.
        if (arena && size > ARENA_BLOCK) {
            b->next = arena->next;
            arena->next = b;
        } else {
            // This branch also takes the first block of a load, even one made for a long string.
            // That block is then full, and the next string starts another in front of it.
            b->next = arena;
            arena = b;
        }
        b->used = len;
        return (char *)(b + 1);
    }
    char *p = (char *)(arena + 1) + arena->used;
    arena->used += len;
    return p;
}

char *arena_strdup(const char *s)
{
    size_t len = strlen(s) + 1;
    return (char *)memcpy(arena_alloc(len), s, len);
}

void arena_release()
{
    while (arena) {
        // The link has to be read before the block that holds it is freed.
        arena_block *next = arena->next;
        free(arena);
        arena = next;
    }
}

// Does no range check. Accessors test valid_module first, and do_parameter gets its number from
// add_a_section. The pointer is into section_list.items, so it should not be kept while sections
// are being added.
local_vars *module_vars(int i)
{
    return &((local_vars *)section_list.items)[i];
}

// The -1 that lp_number gives for an unknown name fails here, and that sends the accessors to the
// global level.
bool valid_module(int i)
{
    return i >= 0 && (size_t)i < section_list.count;
}

// Compares without regard to case and ignoring all whitespace.
bool loose_equal(const char *a, const char *b)
{
    for (;;) {
        while (isspace((unsigned char)*a))
            a++;
        while (isspace((unsigned char)*b))
            b++;
        // Whitespace is skipped on both sides before the end is tested, so trailing blanks do not
        // matter: "Max Connections " equals "maxconnections", and a string of blanks equals an
        // empty one.
        if (!*a || !*b)
            return !*a && !*b;
        if (tolower((unsigned char)*a) != tolower((unsigned char)*b))
            return false;
        a++, b++;
    }
}

// A name that has a global row and a module row ("max connections") maps to
// the row of the section it stands in.
int map_parameter(const char *name, bool in_module)
{
    // No label starts with a dash, and such a name is turned away before the table is searched.
    if (*name == '-')
        return -1;
    int found = -1;
    for (size_t i = 0; i < sizeof parm_table / sizeof parm_table[0]; i++) {
        if (!loose_equal(parm_table[i].label, name))
            continue;
        // For "max connections" inside a module, the global row comes first and is only remembered
        // in found; the scan goes on to the module row and returns that. At the global level the
        // first row already matches the scope and is returned at once.
        if ((parm_table[i].scope == P_LOCAL) == in_module)
            return (int)i;
        if (found < 0)
            found = (int)i;
    }
    // The name exists only in the other scope. "list" at the global level gives its module row,
    // which do_parameter writes into Vars.l as the value later modules start from; "port" in a
    // module gives its global row, which do_parameter refuses.
    if (found >= 0)
        return found;
    rprintf(OUT_LOG_ONLY, "Unknown Parameter encountered: \"%s\"\n", name);
    return -1;
}

// The C library's decimal conversion, held to the int range.
int parse_int(const char *s)
{
    // Text without leading digits gives 0, and anything after the digits is ignored, so "30s"
    // reads as 30. strtol itself stops at the limits of long, so a huge number ends up at INT_MAX
    // here.
    long v = strtol(s, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return (int)v;
}

// A word that is none of the six leaves the field as it was, and the load carries on.
void set_boolean(int *b, const char *value)
{
    if (loose_equal(value, "yes") || loose_equal(value, "true") || loose_equal(value, "1"))
        *b = 1;
    else if (loose_equal(value, "no") || loose_equal(value, "false") || loose_equal(value, "0"))
        *b = 0;
    else
        rprintf(OUT_LOG_ONLY, "Badly formed boolean in configuration file: \"%s\".\n", value);
}

// Names are tried before numbers. A value that is neither a listed name nor a number above 0
// leaves the field unchanged, without a message.
void set_facility(int *v, const char *value)
{
    for (const facility_word &w : facilities) {
        if (strcasecmp(w.name, value) == 0) {
            *v = w.value;
            return;
        }
    }
    int n = parse_int(value);
    if (n > 0)
        *v = n;
}

// Null stays null, which add_a_section relies on: a module's null string is what makes
// module_string look at the global level.
const char *dup_string(const char *s)
{
    return s ? arena_strdup(s) : nullptr;
}

// Converts the expansion of `value` with `set`, then frees the expansion.
template <typename T> void set_expanded(T *field, const char *value, void (*set)(T *, const char *))
{
    const char *e = expand_vars(value);
    set(field, e);
    // expand_vars returns its argument itself when there is no "%", and that memory belongs to the
    // caller, so only a different pointer may be freed.
    if (e != value)
        free((void *)e);
}

void set_int(int *v, const char *value)
{
    *v = parse_int(value);
}

// Sets one parameter at the global level (module_id < 0) or in a module.
bool do_parameter(int module_id, const char *name, const char *value)
{
    // The number also picks the scope: -1, used for the global section and for --dparam, prefers
    // global rows, and a module number prefers module rows.
    int parmnum = map_parameter(name, module_id >= 0);
    if (parmnum < 0) {
        rprintf(OUT_LOG_ONLY, "IGNORING unknown parameter \"%s\"\n", name);
        // True means "go on reading": an unknown name, or a global parameter inside a module,
        // costs a log line and does not fail the load.
        return true;
    }
    const parm_struct &p = parm_table[parmnum];
    char *base;
    if (p.scope == P_GLOBAL) {
        if (module_id >= 0) {
            rprintf(OUT_LOG_ONLY, "Global parameter %s found in module section!\n", name);
            return true;
        }
        // The offset counts from the start of the struct the row's scope names, so the base must
        // be that same struct; a module row set at the global level lands in Vars.l.
        base = (char *)&Vars.g;
    } else
        base = module_id >= 0 ? (char *)module_vars(module_id) : (char *)&Vars.l;
    void *field = base + p.offset;

    switch (p.kind) {
    case P_BOOL:
        set_expanded((int *)field, value, set_boolean);
        break;
    case P_INTEGER:
        set_expanded((int *)field, value, set_int);
        break;
    case P_ENUM:
        set_expanded((int *)field, value, set_facility);
        break;
    case P_STRING:
        *(const char **)field = dup_string(value);
        break;
    case P_PATH: {
        // The slashes are cut from a fresh copy, so the caller's text is untouched. "/srv/data//"
        // becomes "/srv/data", and "/" stays because len must be above 1. This runs before
        // expansion, so a slash that ends a variable's value is kept.
        char *s = arena_strdup(value);
        size_t len = strlen(s);
        while (len > 1 && s[len - 1] == '/')
            s[--len] = '\0';
        *(const char **)field = s;
        break;
    }
    }
    return true;
}

// A section name seen before, compared loosely, gives back the existing module, so its parameters
// are added to that record. A new module starts as a copy of Vars.l as it stands now. Numbers are
// fixed by that copy, but a string still null here follows later changes at the global level.
int add_a_section(const char *name)
{
    for (size_t i = 0; i < section_list.count; i++) {
        if (loose_equal(module_vars((int)i)->name, name))
            return (int)i;
    }
    local_vars *m = EXPAND_ITEM_LIST(&section_list, local_vars, 2);
    *m = Vars.l;
#define COPY_STRING(label, field) m->field = dup_string(m->field);
    MODULE_STRINGS(COPY_STRING)
    MODULE_PATHS(COPY_STRING)
    m->name = dup_string(name);
    return (int)section_list.count - 1;
}

// Set by lp_load before parsing, because the section handler is passed nothing but the name.
bool globals_only_load;

pm_section_result do_section(char *name)
{
    // Tested before the globals-only stop, so a load of globals alone reads on through "[global]"
    // headers and ends at the first module header.
    if (loose_equal(name, "global")) {
        in_globals = true;
        return PM_SECTION_OK;
    }
    if (globals_only_load)
        return PM_SECTION_STOP;
    // Failing here makes the parser give up, and lp_load then returns 0.
    if (strchr(name, '/')) {
        rprintf(OUT_LOG_ONLY, "Warning: invalid section name in configuration file: %s\n", name);
        return PM_SECTION_FAIL;
    }
    // The overrides must be in Vars.l before the first module copies it, or that module would
    // start from the file's values instead. They also replace global values set earlier in the
    // file.
    if (section_list.count == 0)
        set_dparams(0);
    current_module = add_a_section(name);
    in_globals = false;
    return PM_SECTION_OK;
}

bool do_param_line(char *name, char *value)
{
    return do_parameter(in_globals ? -1 : current_module, name, value);
}

// For an included directory of three files the calls are PUSH, RESET, RESET, POP. RESET copies the
// saved values back and keeps the entry for the next file; POP copies them back and drops it.
// Nested includes stack up in the same way. Modules defined in an included file are not undone,
// since section_list is not saved.
bool do_vars_op(pm_vars_op op)
{
    switch (op) {
    case PM_VARS_PUSH:
        *EXPAND_ITEM_LIST(&Vars_stack, all_vars, 2) = Vars;
        break;
    case PM_VARS_RESET:
    case PM_VARS_POP:
        if (Vars_stack.count == 0) {
            rprintf(OUT_LOG_ONLY, "Config file has no saved settings to restore\n");
            return false;
        }
        Vars = ((all_vars *)Vars_stack.items)[Vars_stack.count - 1];
        if (op == PM_VARS_POP)
            Vars_stack.count--;
        break;
    }
    // After any of these operations parameters go to the global level until the next section
    // header, even if the directive stood inside a module section.
    in_globals = true;
    return true;
}

const pm_handlers handlers = {do_section, do_param_line, do_vars_op};

// The last expansion of each stored string. A caller may keep what an
// accessor returned, so a result lives in the arena until the next load;
// repeating the same expansion hands out the earlier copy instead of a new
// one.
std::unordered_map<const char *, const char *> expansions;

const char *expanded(const char *s)
{
    if (!s)
        return "";
    const char *e = expand_vars(s);
    // No "%" in the text, so the stored string itself is handed out and needs no entry in the map.
    if (e == s)
        return s;
    // Entries are found by the address of the stored string, not by its text. If a variable has
    // changed since the last read, the texts differ and a new copy takes over the entry, while the
    // older copy stays readable for whoever kept it.
    auto it = expansions.find(s);
    if (it == expansions.end() || strcmp(it->second, e) != 0)
        it = expansions.insert_or_assign(s, arena_strdup(e)).first;
    free((void *)e);
    return it->second;
}

// The module's string, else the current global-level one; never null.
const char *module_string(int module_id, size_t offset)
{
    // Only null counts as unset. A module that writes "exclude =" stores an empty string, so it
    // gets "" and not the global value.
    const char *s = nullptr;
    if (valid_module(module_id))
        s = *(const char **)((const char *)module_vars(module_id) + offset);
    if (!s)
        s = *(const char **)((const char *)&Vars.l + offset);
    return expanded(s);
}

// Numbers have no unset state, so a valid module always answers from its own record, even if the
// global value changed after its section began.
int module_int(int module_id, size_t offset)
{
    const local_vars *l = valid_module(module_id) ? module_vars(module_id) : &Vars.l;
    return *(const int *)((const char *)l + offset);
}

} // namespace

const char *expand_vars(const char *str)
{
    if (!strchr(str, '%'))
        return str;

    // The 2048 bytes are the room that all expansions in one string share. "%HOME%/x" has 8 bytes,
    // so the buffer has 2056, of which 2055 can hold text.
    size_t bufsize = strlen(str) + 2048;
    char *buf = new_array(char, bufsize);
    char *t = buf;
    char *end = buf + bufsize - 1; // room for the terminator

    for (const char *f = str; *f;) {
        if (*f == '%' && f[1] == '%') {
            if (t >= end)
                goto overflow;
            *t++ = '%';
            f += 2;
            continue;
        }
        // If the variable is unset or no closing "%" follows, this "%" is copied as plain text and
        // the scan goes on with the next byte. With A unset and B set to "x", "%A%B%" gives "%Ax",
        // because the second "%" then opens a reference to B.
        if (*f == '%') {
            const char *close = strchr(f + 1, '%');
            if (close) {
                std::string var(f + 1, close - f - 1);
                if (const char *val = getenv(var.c_str())) {
                    size_t len = strlen(val);
                    if ((size_t)(end - t) < len)
                        goto overflow;
                    // The value is copied whole and f moves past the reference, so a "%" inside a
                    // variable's value is not expanded again.
                    memcpy(t, val, len);
                    t += len;
                    f = close + 1;
                    continue;
                }
            }
        }
        if (t >= end)
            goto overflow;
        *t++ = *f++;
    }
    *t = '\0';
    // Gives back the unused room. If realloc fails, the old block is still valid and is returned
    // at its full size.
    if (char *trimmed = (char *)realloc(buf, t - buf + 1))
        return trimmed;
    return buf;

// Nothing is returned after exit_cleanup, so this path depends on that call ending the process.
overflow:
    free(buf);
    rprintf(OUT_LOG_ONLY, "Overflowed buf in expand_vars() trying to expand: %s\n", str);
    exit_cleanup(RERR_MALLOC);
}

// The strings in Vars, the modules and the map point into the arena, so all of them are reset
// along with it. An entry left in expansions would make a later lookup compare against freed
// memory, or match a new string placed at an old address.
void lp_unload()
{
    Vars = defaults;
    free(section_list.items);
    section_list = {};
    free(Vars_stack.items);
    Vars_stack = {};
    expansions.clear();
    arena_release();
}

int lp_load(const char *pathname, int globals_only)
{
    // Strings that accessors returned before this call are gone afterwards, so callers have to
    // read them again. If the parse then fails, the values read up to that point stay in place.
    lp_unload();
    in_globals = true;
    current_module = -1;
    globals_only_load = globals_only != 0;
    if (!pm_process(pathname, handlers))
        return 0;
    // A file without modules still takes the --dparam overrides.
    if (!globals_only && section_list.count == 0)
        set_dparams(0);
    return 1;
}

const char *config_path()
{
    const char *file = opts.config_file;
    // An empty --config counts as none. The first default is a relative name, looked up in the
    // directory that is current when the file is opened.
    if (!file || !*file)
        file = session.am_server && !session.am_root ? "toveld.conf" : TOVEL_CONFIG_FILE;
    return file;
}

int load_config(int globals_only)
{
    return lp_load(config_path(), globals_only);
}

int set_dparams(int syntax_check_only)
{
    for (const char **dp = dparam_list; dp && *dp; dp++) {
        std::string pair = *dp;
        // Without "=" the whole entry is the name and the value is "". Blanks before the "=" stay
        // in the name, where loose_equal ignores them, and those after it are skipped: "port =
        // 8873" sets port to 8873.
        size_t eq = pair.find('=');
        std::string name = pair.substr(0, eq);
        const char *value = "";
        if (eq != std::string::npos) {
            value = *dp + eq + 1;
            while (isspace((unsigned char)*value))
                value++;
        }
        // Checks names in either scope and stops at the first unknown one; values are not looked
        // at. It needs no loaded configuration and changes nothing.
        if (syntax_check_only) {
            bool known = false;
            if (name[0] != '-') {
                for (const parm_struct &p : parm_table)
                    known |= loose_equal(p.label, name.c_str());
            }
            if (!known) {
                rprintf(OUT_ERROR, "Unknown parameter \"%s\"\n", name.c_str());
                return 0;
            }
        } else
            do_parameter(-1, name.c_str(), value);
    }
    return 1;
}

// Unlike section headers, names must match here in case and spacing. A "name" parameter replaces
// the name taken from the header, so two modules can end up with the same one; searching from the
// end finds the later.
int lp_number(const char *name)
{
    for (int i = (int)section_list.count - 1; i >= 0; i--) {
        if (strcmp(module_vars(i)->name, name) == 0)
            return i;
    }
    return -1;
}

int lp_num_modules()
{
    return (int)section_list.count;
}

const char *lp_bind_address()
{
    return expanded(Vars.g.bind_address);
}
const char *lp_motd_file()
{
    return expanded(Vars.g.motd_file);
}
const char *lp_pid_file()
{
    return expanded(Vars.g.pid_file);
}
const char *lp_socket_options()
{
    return expanded(Vars.g.socket_options);
}
int lp_listen_backlog()
{
    return Vars.g.listen_backlog;
}
int lp_daemon_max_connections()
{
    return Vars.g.max_connections;
}
int lp_tovel_port()
{
    return Vars.g.tovel_port;
}

// The field must have the type the helper reads at its offset: a const char pointer for
// module_string, an int for module_int. The label is unused but must be accepted, because the
// lists pass both.
#define STRING_ACCESSOR(label, field)                                                                                  \
    const char *lp_##field(int module_id)                                                                              \
    {                                                                                                                  \
        return module_string(module_id, offsetof(local_vars, field));                                                  \
    }
#define INT_ACCESSOR(label, field)                                                                                     \
    int lp_##field(int module_id)                                                                                      \
    {                                                                                                                  \
        return module_int(module_id, offsetof(local_vars, field));                                                     \
    }
MODULE_STRINGS(STRING_ACCESSOR)
MODULE_PATHS(STRING_ACCESSOR)
MODULE_BOOLS(INT_ACCESSOR)
MODULE_INTS(INT_ACCESSOR)
INT_ACCESSOR("syslog facility", syslog_facility)

// The log file and syslog facility of the module this process serves, for
// the messages core.
static const char *current_log_file()
{
    return lp_log_file(module_id);
}

// With for_module 0 the number -1 selects the global-level facility; otherwise the served module's
// own value is read, which is the global one too while module_id is out of range.
static int current_syslog_facility(int for_module)
{
    return lp_syslog_facility(for_module ? module_id : -1);
}

// Only stores two pointers, so calling it again after the static initializer below has run changes
// nothing. The values are looked up when a hook is called, so a later load takes effect without
// installing again.
void install_loadparm_hooks()
{
    log_hooks.module_log_file = current_log_file;
    log_hooks.syslog_facility = current_syslog_facility;
}

// Programs and tests that link the configuration get its hooks without a call.
[[maybe_unused]] static const bool LOADPARM_HOOKS_INSTALLED = (install_loadparm_hooks(), true);
