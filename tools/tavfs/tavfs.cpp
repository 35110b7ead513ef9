// tavfs: the FAT32-TAV file-system library and the card operations from a
// shell. tavfs COMMAND ARGS...; tavfs COMMAND --help for each command.
#include "tools/tavfs/cli.h"

#include "fs/device/host_io.h"
#include "holvik_version.h"

#include <cstdio>
#include <cstring>

namespace {

void print_overview()
{
    printf("usage: tavfs COMMAND ARGS... (tavfs COMMAND --help for each; tavfs --version)\n");
    for (const Command &c : all_commands())
        printf("  %-10s %s\n", c.name, c.summary);
}

// Names match whole, dashes included. The result points into the command's own option list and is
// null when nothing matches.
const OptionSpec *find_option(const Command &c, const std::string &name)
{
    for (const OptionSpec &o : c.options)
        if (name == o.name)
            return &o;
    return nullptr;
}

} // namespace

int main(int argc, char **raw_argv)
{
    // Paths and names arrive as UTF-8 on every platform.
    const std::vector<std::string> argv = host_arguments(argc, raw_argv);
    host_console_utf8(); // and listed names go out as UTF-8
    use_catalogs(argc > 0 ? argv[0].c_str() : nullptr);
    if (argc < 2) {
        fprintf(stderr, "tavfs: a command is needed (see tavfs --help)\n");
        return EXIT_USAGE;
    }
    if (argv[1] == "--help" || argv[1] == "-h" || argv[1] == "help") {
        print_overview();
        return EXIT_OK;
    }
    if (argv[1] == "--version") {
        printf("tavfs %s\n", HOLVIK_VERSION);
        return EXIT_OK;
    }
    Invocation inv;
    // The address is kept after the loop, so all_commands() must hand out a list that outlives it.
    for (const Command &c : all_commands())
        if (argv[1] == c.name)
            inv.command = &c;
    if (!inv.command) {
        fprintf(stderr, "tavfs: unknown command \"%s\" (see tavfs --help)\n", argv[1].c_str());
        return EXIT_USAGE;
    }
    bool options_end = false;
    for (int i = 2; i < argc; i++) {
        const std::string word = argv[i];
        // A lone "-" and an empty word count as arguments; after "--" so does everything else,
        // even a word like "-x".
        if (options_end || word == "-" || word.empty() || word[0] != '-') {
            inv.args.push_back(word);
            continue;
        }
        if (word == "--") {
            options_end = true;
            continue;
        }
        // Help returns before the argument counts and devices are checked, but a bad option
        // earlier on the line is reported first.
        if (word == "--help" || word == "-h") {
            print_help(*inv.command);
            return EXIT_OK;
        }
        std::string name = word, value;
        const size_t eq = word.find('=');
        // Only long options split, and at the first "=": "--name=a=b" gives "--name" and "a=b",
        // while "-n=a" is looked up whole.
        if (eq != std::string::npos && word.compare(0, 2, "--") == 0) {
            name = word.substr(0, eq);
            value = word.substr(eq + 1);
        }
        const OptionSpec *option = find_option(*inv.command, name);
        if (!option)
            return usage_error(inv, "unknown option " + name);
        // "--name=" supplies an empty value and leaves the next word alone; without "=", the next
        // word is consumed as the value even if it starts with a dash.
        if (option->takes_value && eq == std::string::npos) {
            if (i + 1 >= argc)
                return usage_error(inv, name + " needs a value");
            value = argv[++i];
        } else if (!option->takes_value && eq != std::string::npos) {
            return usage_error(inv, name + " takes no value");
        }
        // A repeated option keeps its last value; one that takes no value is stored with an empty
        // string, so its presence is what counts.
        inv.options[name] = value;
    }
    if (inv.args.size() < inv.command->min_args)
        return usage_error(inv, "missing arguments");
    if (inv.args.size() > inv.command->max_args)
        return usage_error(inv, "too many arguments");
    int status = EXIT_OK;
    // The volume is looked for only once the device check passes. A check that fails must set
    // status, or the program would exit with EXIT_OK without running the command.
    if (!devices_present(inv, &status) || !locate_volume(inv, &status))
        return status;
    return inv.command->run(inv);
}
