// The harness's own probes, which decide what the suite skips: each names
// the real cause.
#include "run_symdef.h"

namespace {

const char* const root_needed = "needs root, to mount a file system in a mount namespace of its own";

TEST(Harness, SaysWhatKeepsMountNamespacesFromBeingMade)
{
    fs::path dir = make_temporary_directory();
    const fs::path fake = dir / "unshare";
    const std::string fake_unshare = "sh '" + fake.string() + "'";
    // As unshare says it as root in a chroot.
    const std::string refusal = "unshare: cannot change root filesystem propagation: Invalid argument";
    write_file(fake, "echo '" + refusal + "' >&2\nexit 1\n");
    std::string why = why_mount_namespaces_fail(fake_unshare);
    if (is_root()) {
        EXPECT_EQ(why.rfind("unshare --mount fails here", 0), 0u) << why;
        EXPECT_EQ(why.substr(why.size() - refusal.size() - 2), ": " + refusal) << why;
    } else {
        EXPECT_EQ(why, root_needed);
    }
    write_file(fake, "exit 0\n");
    EXPECT_EQ(why_mount_namespaces_fail(fake_unshare), is_root() ? "" : root_needed);
    fs::remove_all(dir);
}

}  // namespace
