/*
 * Builds the diagnostic lines for failures as strings and, in separate functions, writes them to
 * stderr. The error line takes its code's name through fs_result_name, so that name is translated
 * too.
 */
#include "installer/words/diagnostics.h"

#include "fs/fs.h"
#include "installer/words/card_problem.h"
#include "installer/words/translate.h"

#include <cstdio>

std::string fs_result_name(int code)
{
    // The English name when the catalog has no entry.
    return translate(fs_result_text(code));
}

std::string reason_line(const char *reason)
{
    if (!reason || !*reason)
        return "";
    return std::string("ERROR(") + platform_name() + "): " + reason + "\n";
}

std::string error_line(const char *message, int code)
{
    // A null message counts as empty, since a string must not be appended from null.
    return std::string("ERROR: ") + (message ? message : "") + " err=" + fs_result_name(code) + "(" +
           std::to_string(code) + ")\n";
}

void report_reason(const char *reason)
{
    fputs(reason_line(reason).c_str(), stderr);
}

void report_error(const char *message, int code)
{
    fputs(error_line(message, code).c_str(), stderr);
}
