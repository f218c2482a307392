// Options whose work is not built yet must stop the run with a clear error
// instead of being accepted and silently ignored: a user who asks for such
// an option must not get a plain copy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/e2e.h"

using namespace e2e;

TEST(UnbuiltOptions, AreRefusedNotIgnored)
{
    struct row {
        const char *name;
        std::vector<std::string> args;
    };
    const std::vector<row> rows = {
        {"delete missing args", {"-a", "--delete-missing-args"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        temp_dir tmp;
        make_tree(tmp.path(), {{"src/f", "data"}});
        std::vector<std::string> args = r.args;
        args.push_back(tmp / "src/");
        args.push_back(tmp / "dst/");
        run_opts o;
        o.timeout_sec = 20;
        run_result res = run_tovel(args, o);
        ASSERT_FALSE(res.timed_out) << describe(res);
        EXPECT_EQ(res.exit_code, 4) << describe(res);
        EXPECT_NE(res.err.find("not available in this build yet"), std::string::npos)
            << describe(res);
        EXPECT_FALSE(exists(tmp / "dst/f")) << describe(res);
    }
}
