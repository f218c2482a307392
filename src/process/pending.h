// Interfaces the start-up and role code calls whose owning units have not
// landed yet. Each entry moves to its owner's header when that unit lands;
// until then pending.cpp ends the run with a clear "not available" error.
// The headers of units that have landed are included here for the code that
// still takes its declarations from this file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "common.h"
#include "delta/receiver.h"
#include "delta/sender.h"
#include "filter/exclude.h"
#include "flist/flist.h"
#include "flist/hlink.h"
#include "generator/generator.h"
#include "generator/tovel.h"
#include "lib/compat.h"
#include "log/logfmt.h"
#include "options/options.h"
#include "util/syscall.h"
#include "util/util.h"
#include "util/util2.h"

typedef struct stat STRUCT_STAT;


