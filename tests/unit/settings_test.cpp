// The settings records: a reset gives the defaults back, and the redo pass
// switches each side's settings off and restores them exactly.
#include <gtest/gtest.h>

#include "base/settings.h"
#include "support/settings_guard.h"

// In the table -1 marks a setting that the side switches off, while 1 and 500 are the values set
// below, left alone. `ignore_times` goes the other way: the generator raises it from 0 to 1.
TEST(RedoSettings, EachSideSwitchesItsSettingsOffAndRestoresThem)
{
    settings_guard guard;
    struct row {
        unsigned side;
        int keep_partial;
        int want_backups, want_append, want_sparse, want_existing, want_ignore_times;
        int64 want_max_size;
    } rows[] = {
        {REDO_GENERATOR, 0, -1, -1, 1, -1, 1, -1},
        {REDO_SENDER, 0, -1, -1, 1, 1, 0, 500},
        {REDO_RECEIVER, 0, 1, -1, -1, 1, 0, 500},   // the backup of a kept partial file only
        {REDO_RECEIVER, 1, -1, -1, -1, 1, 0, 500},
    };
    for (const row &c : rows) {
        opts = option_settings{};
        opts.make_backups = 1;
        opts.append_mode = 1;
        opts.sparse_files = 1;
        opts.ignore_existing = 1;
        opts.max_size = 500;
        opts.keep_partial = c.keep_partial;
        // Taken after the row's values are set, since switching back has to return these and not
        // the defaults.
        const option_settings before = opts;

        set_redo_settings(c.side, true);
        // If the repeat saved the current values again or flipped them back, the original 1 and
        // 500 would be lost.
        set_redo_settings(c.side, true); // a second switch-on changes nothing
        EXPECT_EQ(opts.make_backups, c.want_backups) << "side " << c.side;
        EXPECT_EQ(opts.append_mode, c.want_append) << "side " << c.side;
        EXPECT_EQ(opts.sparse_files, c.want_sparse) << "side " << c.side;
        EXPECT_EQ(opts.ignore_existing, c.want_existing) << "side " << c.side;
        EXPECT_EQ(opts.ignore_times, c.want_ignore_times) << "side " << c.side;
        EXPECT_EQ(opts.max_size, c.want_max_size) << "side " << c.side;

        set_redo_settings(c.side, false);
        // A repeated switch-off must likewise leave the restored values alone.
        set_redo_settings(c.side, false);
        EXPECT_EQ(opts.make_backups, before.make_backups);
        EXPECT_EQ(opts.append_mode, before.append_mode);
        EXPECT_EQ(opts.sparse_files, before.sparse_files);
        EXPECT_EQ(opts.ignore_existing, before.ignore_existing);
        EXPECT_EQ(opts.ignore_times, before.ignore_times);
        EXPECT_EQ(opts.max_size, before.max_size);
    }
}

TEST(SettingsRecords, AssigningAFreshRecordRestoresEveryDefault)
{
    // The test overwrites both global records, so the guard shields other tests from the changes.
    settings_guard guard;
    opts.verbose = 3;
    opts.relative_paths = 1;
    opts.tovel_path = nullptr;
    session.protocol_version = 27;
    session.am_sender = 1;
    opts = option_settings{};
    session = session_state{};
    // Not every default is zero: `relative_paths` starts at -1 and `tovel_path` at a name, so
    // clearing the memory would not equal a fresh record.
    EXPECT_EQ(opts.verbose, 0);
    EXPECT_EQ(opts.relative_paths, -1);
    EXPECT_STREQ(opts.tovel_path, "tovel");
    EXPECT_EQ(session.protocol_version, PROTOCOL_VERSION);
    EXPECT_EQ(session.am_sender, 0);
}
