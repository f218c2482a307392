// Resetting the process-wide settings (for tests that parse many command
// lines in one process). The records and their defaults are in base/settings.h.
#include "options/options.h"

void reset_option_globals()
{
    opts = option_settings{};
    session = session_state{};
}
