// Reader of the daemon configuration file. Reads the file a byte at a time,
// hands each section name and each name/value pair to the caller's handlers,
// and follows &include and &merge directives into files and directories.
#include "daemon/params.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "lib/wildmatch.h"
#include "log/log.h"

namespace {

constexpr int BUF_INCREMENT = 1024;
// Directives nest at most this deep, so a file that includes itself ends
// with an error instead of exhausting the stack.
constexpr int MAX_INCLUDE_DEPTH = 32;

// The line buffer is shared by nested includes; only the outermost parse
// allocates and frees it.
char *bufr;
int bsize;
int include_depth;
bool stop_parse; // a section handler asked to stop without error

const pm_handlers *handlers;

bool is_blank(int c)
{
    return c != '\n' && c != EOF && isspace(c);
}

int skip_whitespace(FILE *f)
{
    int c;
    do
        c = getc(f);
    while (is_blank(c));
    return c;
}

int skip_comment(FILE *f)
{
    int c;
    do
        c = getc(f);
    while (c != '\n' && c != EOF);
    return c;
}

// For a newline met at `pos`: when the last non-blank byte before it (not
// before `start`) is a backslash, returns that backslash's position so the
// text goes on from there; otherwise -1.
int continuation(const char *line, int start, int pos)
{
    pos--;
    while (pos >= start && isspace((unsigned char)line[pos]))
        pos--;
    return pos >= start && line[pos] == '\\' ? pos : -1;
}

// Makes sure at least two bytes remain free at `i`.
bool room_for(int i, const char *func)
{
    if (i < bsize - 2)
        return true;
    char *nb = (char *)realloc(bufr, bsize + BUF_INCREMENT);
    if (!nb) {
        rprintf(OUT_LOG_ONLY, "%s Memory re-allocation failure.", func);
        return false;
    }
    bufr = nb;
    bsize += BUF_INCREMENT;
    return true;
}

// Reads a header after its "[" and hands the name to the section handler.
bool read_section(FILE *f)
{
    const char *func = "params:Section() -";
    int i = 0, end = 0;
    int c = skip_whitespace(f);

    while (c != EOF) {
        if (!room_for(i, func))
            return false;
        switch (c) {
        case ']': {
            bufr[end] = '\0';
            if (end == 0) {
                rprintf(OUT_LOG_ONLY, "%s Empty section name in config file.\n", func);
                return false;
            }
            pm_section_result r = handlers->section(bufr);
            if (r == PM_SECTION_FAIL)
                return false;
            if (r == PM_SECTION_STOP)
                stop_parse = true;
            // The rest of the line after "]" is ignored.
            if (c != '\n')
                skip_comment(f);
            return true;
        }
        case '\n':
            i = continuation(bufr, 0, i);
            if (i < 0) {
                bufr[end] = '\0';
                rprintf(OUT_LOG_ONLY, "%s Badly formed line in config file: %s\n", func, bufr);
                return false;
            }
            end = i > 0 && bufr[i - 1] == ' ' ? i - 1 : i;
            c = getc(f);
            break;
        default:
            if (is_blank(c)) {
                bufr[end] = ' ';
                i = end + 1;
                c = skip_whitespace(f);
            } else {
                bufr[i++] = (char)c;
                end = i;
                c = getc(f);
            }
        }
    }
    bufr[end] = '\0';
    rprintf(OUT_LOG_ONLY, "%s Unexpected EOF in the config file: %s\n", func, bufr);
    return false;
}

// Reads "name = value" starting with the byte `c` and hands the pair to the
// parameter handler. A line without "=" is logged and dropped.
bool read_parameter(FILE *f, int c)
{
    const char *func = "params:Parameter() -";
    int i = 0, end = 0, vstart = -1;

    if (is_blank(c))
        c = skip_whitespace(f);

    while (vstart < 0) {
        if (!room_for(i, func))
            return false;
        switch (c) {
        case '=':
            if (end == 0) {
                rprintf(OUT_LOG_ONLY, "%s Invalid parameter name in config file.\n", func);
                return false;
            }
            bufr[end++] = '\0';
            vstart = i = end;
            break;
        case '\n':
            i = continuation(bufr, 0, i);
            if (i < 0) {
                bufr[end] = '\0';
                rprintf(OUT_LOG_ONLY, "%s Ignoring badly formed line in config file: %s\n", func, bufr);
                return true;
            }
            end = i > 0 && bufr[i - 1] == ' ' ? i - 1 : i;
            c = getc(f);
            break;
        case '\0':
        case EOF:
            bufr[i] = '\0';
            rprintf(OUT_LOG_ONLY, "%s Unexpected end-of-file at: %s\n", func, bufr);
            return true;
        default:
            if (is_blank(c)) {
                if (end > 0) {
                    bufr[end] = ' ';
                    i = end + 1;
                }
                c = skip_whitespace(f);
            } else {
                bufr[i++] = (char)c;
                end = i;
                c = getc(f);
            }
        }
    }

    // The value keeps its inner blanks, loses carriage returns and its
    // trailing blanks; a "#" inside it is part of it.
    c = skip_whitespace(f);
    end = i;
    while (c != EOF && c != '\0') {
        if (!room_for(i, func))
            return false;
        if (c == '\r') {
            c = getc(f);
            continue;
        }
        if (c == '\n') {
            int back = continuation(bufr, vstart, i);
            if (back < 0)
                break;
            i = back;
            end = i;
            while (end > vstart && isspace((unsigned char)bufr[end - 1]))
                end--;
            c = getc(f);
            continue;
        }
        bufr[i++] = (char)c;
        if (!isspace(c))
            end = i;
        c = getc(f);
    }
    bufr[end] = '\0';
    return handlers->parameter(bufr, bufr + vstart);
}

bool parse_file(const char *path);

// Parses one file of a directive, saving and restoring the global values
// around it for &include.
bool include_file(const char *path, bool manage_vars)
{
    if (manage_vars && !handlers->vars(PM_VARS_PUSH))
        return false;
    bool ok = parse_file(path);
    if (manage_vars && !handlers->vars(PM_VARS_POP))
        return false;
    return ok;
}

// Parses every matching file of a directory in byte order; each file of an
// &include starts from the global values as they were at the directive.
bool include_dir(const char *path, bool manage_vars)
{
    DIR *d = opendir(path);
    if (!d) {
        rsyserr(OUT_LOG_ONLY, errno, "unable to open config dir \"%s\"", path);
        return false;
    }
    const char *pattern = manage_vars ? "*.conf" : "*.inc";
    std::vector<std::string> names;
    while (struct dirent *di = readdir(d)) {
        if (wildmatch(pattern, di->d_name))
            names.push_back(std::string(path) + "/" + di->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());

    bool ok = true;
    for (size_t j = 0; j < names.size(); j++) {
        if (manage_vars && !handlers->vars(j == 0 ? PM_VARS_PUSH : PM_VARS_RESET))
            return false;
        if (!parse_file(names[j].c_str())) {
            ok = false;
            break;
        }
        if (stop_parse)
            break;
    }
    if (manage_vars && !names.empty() && !handlers->vars(PM_VARS_POP))
        return false;
    return ok;
}

// Reads a directive line after its "&": "include" or "merge", then a path,
// optionally after an "=".
bool read_directive(FILE *f)
{
    std::string line;
    int c;
    while ((c = getc(f)) != '\n' && c != EOF) {
        if (c != '\r')
            line += (char)c;
    }

    size_t p = 0;
    while (p < line.size() && !isspace((unsigned char)line[p]) && line[p] != '=')
        p++;
    std::string name = line.substr(0, p);
    while (p < line.size() && isspace((unsigned char)line[p]))
        p++;
    if (p < line.size() && line[p] == '=') {
        p++;
        while (p < line.size() && isspace((unsigned char)line[p]))
            p++;
    }
    std::string path = line.substr(p);
    while (!path.empty() && isspace((unsigned char)path.back()))
        path.pop_back();

    bool manage_vars;
    if (strcasecmp(name.c_str(), "include") == 0)
        manage_vars = true;
    else if (strcasecmp(name.c_str(), "merge") == 0)
        manage_vars = false;
    else {
        rprintf(OUT_LOG_ONLY, "Unknown directive: %s.\n", name.c_str());
        return false;
    }
    if (include_depth >= MAX_INCLUDE_DEPTH) {
        rprintf(OUT_LOG_ONLY, "config files nested too deeply at \"%s\"\n", path.c_str());
        return false;
    }

    struct stat st;
    if (stat(path.c_str(), &st) < 0) {
        rsyserr(OUT_LOG_ONLY, errno, "unable to stat config file \"%s\"", path.c_str());
        return false;
    }
    include_depth++;
    bool ok;
    if (S_ISREG(st.st_mode))
        ok = include_file(path.c_str(), manage_vars);
    else if (S_ISDIR(st.st_mode))
        ok = include_dir(path.c_str(), manage_vars);
    else {
        rprintf(OUT_LOG_ONLY, "config file \"%s\" is neither a file nor a directory\n", path.c_str());
        ok = false;
    }
    include_depth--;
    return ok;
}

bool parse(FILE *f)
{
    int c = skip_whitespace(f);
    while (c != EOF && !stop_parse) {
        switch (c) {
        case '\n':
            c = skip_whitespace(f);
            break;
        case '\\':
            // A stray backslash where an item would start is dropped.
            c = getc(f);
            break;
        case ';':
        case '#':
            c = skip_comment(f);
            break;
        case '[':
            if (!read_section(f))
                return false;
            c = skip_whitespace(f);
            break;
        case '&':
            if (!read_directive(f))
                return false;
            c = skip_whitespace(f);
            break;
        default:
            if (!read_parameter(f, c))
                return false;
            c = skip_whitespace(f);
        }
    }
    return true;
}

FILE *open_conf_file(const char *path)
{
    const char *func = "params:OpenConfFile() -";
    if (!path || !*path) {
        rprintf(OUT_LOG_ONLY, "%s No config filename specified.\n", func);
        return nullptr;
    }
    FILE *f = fopen(path, "r");
    if (!f)
        rsyserr(OUT_LOG_ONLY, errno, "unable to open config file \"%s\"", path);
    return f;
}

bool parse_file(const char *path)
{
    FILE *f = open_conf_file(path);
    if (!f)
        return false;
    bool ok = parse(f);
    fclose(f);
    return ok;
}

} // namespace

bool pm_process(const char *filename, const pm_handlers &h)
{
    const char *func = "params:pm_process() -";
    FILE *f = open_conf_file(filename);
    if (!f)
        return false;

    bool outermost = bufr == nullptr;
    const pm_handlers *saved = handlers;
    handlers = &h;
    if (outermost) {
        bsize = BUF_INCREMENT;
        bufr = (char *)malloc(bsize);
        if (!bufr) {
            rprintf(OUT_LOG_ONLY, "%s memory allocation failure.\n", func);
            fclose(f);
            handlers = saved;
            return false;
        }
        include_depth = 0;
        stop_parse = false;
    }

    bool ok = parse(f);
    fclose(f);

    if (outermost) {
        free(bufr);
        bufr = nullptr;
        bsize = 0;
        stop_parse = false;
    }
    handlers = saved;
    if (!ok)
        rprintf(OUT_LOG_ONLY, "%s Failed.  Error returned from params:parse().\n", func);
    return ok;
}
