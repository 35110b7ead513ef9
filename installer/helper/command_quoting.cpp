#include "installer/helper/command_quoting.h"

std::string quote_command_argument(const std::string &arg)
{
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos)
        return arg;
    // Backslashes are literal unless a quote follows them: then 2n of them
    // give n, and an odd one makes the quote literal.
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            backslashes++;
            continue;
        }
        if (c == '"') {
            quoted.append(2 * backslashes + 1, '\\');
        } else {
            quoted.append(backslashes, '\\');
        }
        backslashes = 0;
        quoted += c;
    }
    // Those before the closing quote are doubled so it stays a delimiter.
    quoted.append(2 * backslashes, '\\');
    quoted += '"';
    return quoted;
}

std::string join_command_arguments(const std::vector<std::string> &args)
{
    std::string line;
    for (const std::string &arg : args) {
        if (&arg != &args.front())
            line += ' ';
        line += quote_command_argument(arg);
    }
    return line;
}
