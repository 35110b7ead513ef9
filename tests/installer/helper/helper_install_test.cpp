// The helper as installed: `cmake --install` of its component into a staging
// folder (DESTDIR) puts the program where its polkit action says, and the
// action, read by xmllint, is well-formed and names it, asks for an
// administrator kept for a while, and does not let it reach the display.
#include "support/image.h"
#include "support/peers.h"

#include <gtest/gtest.h>

#include <string>

#include <unistd.h>

#if !defined(HOLVIK_BUILD_DIR) || !defined(HOLVIK_CMAKE_COMMAND) || !defined(HOLVIK_HELPER_INSTALLED_PATH) || \
    !defined(HOLVIK_HELPER_POLICY_PATH)
#error "the install test needs the build's paths (tests/CMakeLists.txt)"
#endif

namespace {

std::string trimmed(const std::string &text)
{
    const size_t end = text.find_last_not_of(" \n");
    return end == std::string::npos ? "" : text.substr(0, end + 1);
}

TEST(HelperInstall, InstallsTheProgramWhereItsPolkitActionNamesIt)
{
    TempImage staging(0, "unused");
    const std::string destdir = staging.dir() + "/root";
    const CommandResult installed = run_command("DESTDIR=" + shell_quote(destdir) + " " +
                                                shell_quote(HOLVIK_CMAKE_COMMAND) + " --install " +
                                                shell_quote(HOLVIK_BUILD_DIR) + " --component helper");
    ASSERT_EQ(installed.status, 0) << installed.output;

    const std::string program = destdir + HOLVIK_HELPER_INSTALLED_PATH;
    EXPECT_EQ(access(program.c_str(), X_OK), 0) << program;
    // It is the helper: it answers a wrong argument with its usage.
    const CommandResult usage = run_command(shell_quote(program) + " --bogus < /dev/null");
    EXPECT_EQ(usage.status, 2) << usage.output;
    EXPECT_NE(usage.output.find("usage: holvik-helper"), std::string::npos) << usage.output;

    const std::string policy = destdir + HOLVIK_HELPER_POLICY_PATH;
    ASSERT_EQ(access(policy.c_str(), R_OK), 0) << policy;
    const CommandResult lint = run_command("xmllint --noout " + shell_quote(policy));
    ASSERT_EQ(lint.status, 0) << "xmllint (libxml2-utils) reads the action: " << lint.output;
    const struct Query {
        const char *xpath;
        std::string value;
    } queries[] = {
        {"count(/policyconfig/action)", "1"},
        {"string(/policyconfig/action/@id)", "org.holvik.helper"},
        {"string(//action/annotate[@key='org.freedesktop.policykit.exec.path'])", HOLVIK_HELPER_INSTALLED_PATH},
        {"string(//action/defaults/allow_any)", "auth_admin"},
        {"string(//action/defaults/allow_inactive)", "auth_admin"},
        {"string(//action/defaults/allow_active)", "auth_admin_keep"},
        {"count(//annotate[@key='org.freedesktop.policykit.exec.allow_gui'])", "0"},
    };
    for (const Query &q : queries) {
        const CommandResult read = run_command("xmllint --xpath " + shell_quote(q.xpath) + " " + shell_quote(policy));
        EXPECT_EQ(read.status, 0) << q.xpath << ": " << read.output;
        EXPECT_EQ(trimmed(read.output), q.value) << q.xpath;
    }
}

} // namespace
