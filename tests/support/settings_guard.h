// Guards that keep process-wide state as a test found it, so that tests may
// change settings freely and still run in any order.
#pragma once

#include "base/exit.h"
#include "base/settings.h"
#include "io/compat.h"
#include "log/log.h"
#include "util/sumlen.h"

// Copies the options and the session records on construction and assigns
// them back on destruction.
struct settings_guard {
    option_settings saved_opts = opts;
    session_state saved_session = session;

    settings_guard() = default;
    settings_guard(const settings_guard &) = delete;
    settings_guard &operator=(const settings_guard &) = delete;
    ~settings_guard()
    {
        opts = saved_opts;
        session = saved_session;
    }
};

// The run's error flags and the file-list layout negotiated for a run (the
// extra slots per entry, the id and ACL slots, the checksum length), which tests of
// the list codec and of the exit path change besides the settings.
struct run_state_guard {
    int saved_io_error = io_error;
    int saved_got_xfer_error = got_xfer_error;
    int saved_checksum_len = checksum_len;
    int saved_file_extra_cnt = file_extra_cnt;
    int saved_uid_ndx = uid_ndx;
    int saved_gid_ndx = gid_ndx;
    int saved_acls_ndx = acls_ndx;

    run_state_guard() = default;
    run_state_guard(const run_state_guard &) = delete;
    run_state_guard &operator=(const run_state_guard &) = delete;
    ~run_state_guard()
    {
        io_error = saved_io_error;
        got_xfer_error = saved_got_xfer_error;
        checksum_len = saved_checksum_len;
        file_extra_cnt = saved_file_extra_cnt;
        uid_ndx = saved_uid_ndx;
        gid_ndx = saved_gid_ndx;
        acls_ndx = saved_acls_ndx;
    }
};
