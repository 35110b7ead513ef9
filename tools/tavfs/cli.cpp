/*
 * Holds the table of subcommands and the shared steps around running one: help text, error lines,
 * argument checks, placing the volume, mount flags and the progress bar. An Invocation points at
 * its table entry, and the helpers read that entry's name, options and run pointer to decide what
 * applies. The error functions print one line and return the exit status, so a caller can return
 * or store the result directly. The checks that take a status pointer write it only when they
 * return false. locate_volume changes the Invocation, while run receives it const, so the volume
 * has to be placed before the command starts.
 */
#include "tools/tavfs/cli.h"

#include "installer/words/card_problem.h"
#include "installer/words/translate.h"

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace {

// Specs that several table entries share. locate_volume also uses START's name to tell which
// commands work on a volume with a movable start.
const OptionSpec START{"--start-sector", true};
const OptionSpec READONLY{"--readonly", false};
const OptionSpec PREFORMATTED{"--preformatted", false};

} // namespace

const std::vector<Command> &all_commands()
{
    // Built on the first call and never changed afterwards, so pointers to its entries stay valid
    // until the program ends. Each entry gives name, synopsis, summary, options, fewest and most
    // arguments, and the function to run. The argument counts take in every positional argument:
    // install's 64 include HOSTFILE, which leaves room for 63 devices.
    static const std::vector<Command> commands = {
        {"format", "DEVICE", "write a new, empty FAT32-TAV volume (clusters by its size, as mkcard chooses them)",
         {START, {"--sectors", true}, {"--sector-size", true}, {"--cluster-sectors", true},
          {"--group-clusters", true}, {"--fats", true}, {"--label", true}, {"--preformat-marker", true}},
         1, 1, cmd_format},
        {"info", "DEVICE", "geometry, label, OEM name, free space, pre-format marker, journal state",
         {START, READONLY}, 1, 1, cmd_info},
        {"ls", "DEVICE [PATH]", "list a directory (-l: type and size too)", {START, READONLY, {"-l", false}}, 1, 2,
         cmd_ls},
        {"get", "DEVICE PATH [HOSTFILE|-]", "copy a file to the host (default: its name in the current folder)",
         {START, READONLY}, 2, 3, cmd_get},
        {"put", "DEVICE HOSTFILE PATH", "copy a host file onto the volume, replacing one there",
         {START, PREFORMATTED}, 3, 3, cmd_put},
        {"rm", "DEVICE PATH", "remove a file or an empty directory", {START, PREFORMATTED}, 2, 2, cmd_rm},
        {"mkdir", "DEVICE PATH", "make a directory", {START, PREFORMATTED}, 2, 2, cmd_mkdir},
        {"mv", "DEVICE OLDPATH NEWPATH", "rename or move", {START, PREFORMATTED}, 3, 3, cmd_mv},
        {"cp", "DEVICE SOURCE DESTINATION", "copy a file on the volume", {START, PREFORMATTED}, 3, 3, cmd_cp},
        {"truncate", "DEVICE PATH LENGTH", "set a file's length", {START, PREFORMATTED}, 3, 3, cmd_truncate},
        {"mkcard", "IMAGE", "write a pre-formatted card image as a factory makes it (--size required)",
         {{"--size", true}, {"--label", true}, {"--placeholders", true}, {"--placeholder-groups", true},
          {"--cluster-sectors", true}, {"--group-clusters", true}},
         1, 1, cmd_mkcard},
        {"disks", "[IMAGE...]", "the disks (and images) whose card volume mounts, as the window lists them", {},
         0, 64, cmd_disks},
        {"status", "DEVICE", "the card's label, size, host volumes and firmware count", {}, 1, 1, cmd_status},
        {"install", "DEVICE... HOSTFILE",
         "install firmware onto the card, with retries and pauses; onto several cards side by side",
         {{"--second", false}, {"--pause-ms", true}, {"--no-verify", false}, {"--all-cards", false}, {"--give-up", true}},
         1, 64,
         cmd_install},
        {"uninstall", "DEVICE", "turn both firmware files back into placeholders", {}, 1, 1, cmd_uninstall},
        {"check", "DEVICE",
         "verify every invariant of FAT32-TAV (OEM name FAT32TAV) or of plain FAT32 (any other); never writes, "
         "except with --repair: a write mount finishes any cut "
         "change, groups that a full walk proves unowned go back to the free chain, then the volume is checked; "
         "reads 512- to 4096-byte sectors, holds at most 256 MB whatever the volume claims, and reads each FAT "
         "copy about once (the first at most five more times where chains jump across a FAT above 128 MiB)",
         {START, {"--repair", false}}, 1, 1, cmd_check},
    };
    return commands;
}

void print_help(const Command &c)
{
    printf("usage: tavfs %s %s", c.name, c.synopsis);
    // Both formats consume the one name argument: an option with a value prints as " [--label N]",
    // a plain flag as " [--readonly]".
    for (const OptionSpec &o : c.options)
        printf(o.takes_value ? " [%s N]" : " [%s]", o.name);
    printf("\n%s\n", c.summary);
    // The extra text is picked by the run pointer. A command that matches no branch gets the
    // --start-sector paragraph, so a new entry without that option needs a branch of its own.
    if (c.run == cmd_install)
        printf("Card operations use start sector 2048. --pause-ms: pause after every attempt (default 3000).\n"
               "--no-verify: skip reading the installed file back from the card and comparing it.\n"
               "--give-up: seconds without progress after which a card that stopped answering is given up\n"
               "(default 60); the other cards go on. Ctrl+C (or SIGTERM) stops: no new attempt starts, and\n"
               "each card ends with its old firmware or the new one, as its line says; a second Ctrl+C ends\n"
               "tavfs at once.\n"
               "With several devices (at most 16; one named twice counts once) the host file is read once\n"
               "and every card is written side by side, each with its own retries; one result line per card.\n"
               "--all-cards: every card that tavfs disks lists (give HOSTFILE alone).\n"
               "Exit status 0 only when every card was installed.\n");
    else if (c.run == cmd_disks || c.run == cmd_status || c.run == cmd_uninstall)
        printf("Card operations use start sector 2048.\n");
    else if (c.run == cmd_mkcard)
        printf("--size: the whole card, up to 2 TiB less one 512-byte sector (suffix K, M, G or T).\n"
               "--cluster-sectors: by default 4 KiB clusters up to 8 GiB, 8 KiB up to 16 GiB, 16 KiB up to\n"
               "32 GiB, 32 KiB above; smaller on a small card, down to 512 bytes, so that it keeps the 65525\n"
               "clusters FAT32 needs. --group-clusters: by default groups of at least 4 KiB.\n"
               "--placeholders (default 4) --placeholder-groups: by default the placeholders together take\n"
               "half of the card, so a firmware of an eighth of it fits with four. Prints the firmware space.\n");
    else
        printf("--start-sector: where the volume begins in 512-byte sectors (default: where the one FAT32\n"
               "partition of the device's partition table begins, a card's at 2048; 0 without a table).\n");
    printf("Exit status: 0 success, 1 failure, 2 usage error.\n");
}

int usage_error(const Invocation &inv, const std::string &message)
{
    fprintf(stderr, "tavfs %s: %s (see tavfs %s --help)\n", inv.command->name, message.c_str(), inv.command->name);
    return EXIT_USAGE;
}

int report_failure(const Invocation &inv, const std::string &operation, int code, const CardProblem &problem)
{
    fprintf(stderr, "tavfs %s: %s: %s (%s)\n", inv.command->name, operation.c_str(),
            card_problem_text(problem).c_str(), fs_result_text(code));
    return EXIT_FAILED;
}

int report_failure(const Invocation &inv, const std::string &operation, int code)
{
    // With no device record at hand, the problem is derived from the result code alone, as a
    // failure at the volume stage with no device condition.
    return report_failure(inv, operation, code,
                          card_problem_classify(fs_result(code), CardStage::VOLUME, DeviceCondition::NONE));
}

int report_failure(const Invocation &inv, const std::string &operation, int code, const blkdev &dev)
{
    return report_failure(inv, operation, code, card_problem_of(fs_result(code), CardStage::VOLUME, dev));
}

int report_message(const Invocation &inv, const std::string &message)
{
    fprintf(stderr, "tavfs %s: %s\n", inv.command->name, message.c_str());
    return EXIT_FAILED;
}

bool parse_number(const std::string &text, uint64_t max, uint64_t *value)
{
    // Requiring a leading digit turns away empty text, signs, leading spaces and a bare suffix
    // such as "K".
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return false;
    uint64_t v = 0;
    size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
        // Checked before multiplying, so v * 10 + 9 cannot wrap: the largest v let through,
        // 1844674407370955160, gives at most 18446744073709551609, which still fits 64 bits.
        if (v > (UINT64_MAX - 9) / 10)
            return false;
        v = v * 10 + uint64_t(text[i] - '0');
    }
    // Exactly one character is left after the digits, so it must be a suffix. "64M" stops at i = 2
    // of 3 and becomes 64 << 20 = 67108864. "64MB" has two characters left and is refused below,
    // while plain "64" ends at i == size and passes both branches unchanged.
    if (i + 1 == text.size()) {
        const char unit = text[i];
        const int shift = unit == 'K' || unit == 'k' ? 10 : unit == 'M' || unit == 'm' ? 20
                        : unit == 'G' || unit == 'g' ? 30 : unit == 'T' || unit == 't' ? 40 : -1;
        // A value whose high bits the shift would push out is refused: with T (shift 40) the
        // largest accepted number is 16777215.
        if (shift < 0 || v > (UINT64_MAX >> shift))
            return false;
        v <<= shift;
    } else if (i != text.size()) {
        return false;
    }
    // The limit applies to the value after its suffix is worked out. On every failure *value is
    // left as it was.
    if (v > max)
        return false;
    *value = v;
    return true;
}

bool option_number(const Invocation &inv, const std::string &name, uint64_t fallback, uint64_t max,
                   uint64_t *value, int *status)
{
    // The fallback is taken as given, without a check against max.
    if (!inv.has(name)) {
        *value = fallback;
        return true;
    }
    if (parse_number(inv.value(name), max, value))
        return true;
    *status = usage_error(inv, name + " needs a number up to " + std::to_string(max) + ", not \"" +
                                   inv.value(name) + "\"");
    return false;
}

namespace {

// The arguments that name a device or image that must be there.
std::vector<std::string> device_arguments(const Invocation &inv)
{
    const Command &c = *inv.command;
    // The empty check also protects the end() - 1 and args[0] below.
    if (c.run == cmd_mkcard || c.run == cmd_format || inv.args.empty())
        return {};
    if (c.run == cmd_disks)
        return inv.args;
    // The last argument is the host file, not a device: "install A B fw.bin" yields A and B.
    if (c.run == cmd_install) // DEVICE... HOSTFILE, or HOSTFILE alone with --all-cards
        return inv.has("--all-cards") ? std::vector<std::string>()
                                      : std::vector<std::string>(inv.args.begin(), inv.args.end() - 1);
    return {inv.args[0]};
}

} // namespace

bool devices_present(const Invocation &inv, int *status)
{
    // A typo is no card pulled out: refused at once, without the attempts
    // and pauses that wait for a card to come back, and before any other
    // card of the command is written.
    std::vector<std::string> missing;
    // Every missing device is reported before the function returns, rather than stopping at the
    // first. The missing list serves both to report a repeated name once and to decide the result.
    for (const std::string &device : device_arguments(inv)) {
        if (std::find(missing.begin(), missing.end(), device) != missing.end())
            continue;
        const CardProblem problem = device_path_problem(device);
        if (problem.kind == CardProblemKind::NONE)
            continue;
        missing.push_back(device);
        *status = report_message(inv, no_device_text(device) + ": " + card_problem_text(problem));
    }
    return missing.empty();
}

bool locate_volume(Invocation &inv, int *status)
{
    bool takes_start = false;
    // Compared as std::string because comparing the two char pointers would test addresses, not
    // text.
    for (const OptionSpec &o : inv.command->options)
        takes_start |= std::string(o.name) == START.name;
    // Commands without the option keep the Invocation's defaults, and the device is not looked at.
    if (!takes_start)
        return true;
    // A given start wins without reading the partition table, so volume_sectors keeps its
    // unlimited default. The number may carry a suffix: "2K" means sector 2048. The UINT32_MAX
    // limit makes the narrowing cast lossless.
    if (inv.has(START.name)) {
        uint64_t start = 0;
        if (!parse_number(inv.value(START.name), UINT32_MAX, &start)) {
            *status = usage_error(inv, "--start-sector needs a sector number");
            return false;
        }
        inv.start_sector = uint32_t(start);
        return true;
    }
    // Needs at least one argument. Each table entry with --start-sector has a minimum of one or
    // more, so the argument count must be checked before this runs.
    const std::string &device = inv.args[0];
    uint32_t start = 0, count = BLKDEV_ALL_SECTORS;
    fs_volume_place place = FS_PLACE_WHOLE;
    // A device that cannot be read is the command's to report (format
    // makes a missing image), from sector 0 as before.
    if (fs_find_volume(device.c_str(), &start, &count, &place) != FS_SUCCESS)
        return true;
    // With more than one candidate the choice is left to the user, since a guess could make a
    // writing command change the wrong partition.
    if (place == FS_PLACE_SEVERAL) {
        *status = report_message(inv, formatted(translate("%s has several FAT32 partitions; give --start-sector to "
                                                          "choose where the volume begins"),
                                                device));
        return false;
    }
    if (place == FS_PLACE_NONE_FITS) {
        *status = report_message(inv, formatted(translate("%s has a partition table without a FAT32 partition; give "
                                                          "--start-sector to choose where the volume begins"),
                                                device));
        return false;
    }
    // Start and length are stored together, and only after a successful lookup; the early returns
    // above leave both at their defaults.
    inv.start_sector = start;
    inv.volume_sectors = count;
    return true;
}

uint32_t start_sector_of(const Invocation &inv) { return inv.start_sector; }

uint32_t mount_flags_of(const Invocation &inv, uint32_t extra)
{
    // Names are found whatever their case, as other FAT tools find them.
    uint32_t flags = extra | FS_MOUNT_NOCASE;
    if (inv.has("--readonly"))
        flags |= FS_MOUNT_READONLY;
    // One option sets two mount flags. No table entry offers both --readonly and --preformatted.
    if (inv.has("--preformatted"))
        flags |= FS_MOUNT_PREFORMATTED | FS_MOUNT_FIXED_SETS;
    return flags;
}

// Only the label's pointer is kept, so the text must outlive the bar or the next phase call.
// Whether standard error is a terminal is asked once, here.
ProgressBar::ProgressBar(const char *label, uint64_t total)
    : label_(label), total_(total), shown_(isatty(STDERR_FILENO) == 1)
{
    // last_percent_ starts at -1, so this first draw is not skipped as unchanged.
    draw(0);
}

ProgressBar::~ProgressBar()
{
    // Drawing leaves the cursor on the bar's line; the newline keeps later output from landing on
    // it.
    if (shown_ && last_percent_ >= 0)
        fputc('\n', stderr);
}

void ProgressBar::update(uint64_t done) { draw(done); }

void ProgressBar::phase(const char *label)
{
    if (shown_ && last_percent_ >= 0)
        fputc('\n', stderr);
    label_ = label;
    // Forgetting the last percentage makes the new label appear even if the old bar stood at the
    // value drawn next. The total stays the same, so each phase must count up to the same number
    // of bytes.
    last_percent_ = -1;
    draw(0);
}

void ProgressBar::draw(uint64_t done)
{
    if (!shown_)
        return;
    // A total of zero counts as complete, which also avoids dividing by zero.
    const int percent = total_ ? int(done * 100 / total_) : 100;
    // Redraws only when the whole percentage changes, so frequent small updates cost little
    // terminal output. The KiB figure therefore also moves only at those steps.
    if (percent == last_percent_)
        return;
    last_percent_ = percent;
    constexpr int WIDTH = 40;
    char bar[WIDTH + 1];
    // Rounds down: 37% fills 37 * 40 / 100 = 14 cells, and the last cell fills only at 100%. The
    // loop bound keeps the bar within its array even if done exceeds the total.
    for (int i = 0; i < WIDTH; i++)
        bar[i] = i < percent * WIDTH / 100 ? '#' : '.';
    bar[WIDTH] = 0;
    // The carriage return overwrites the previous bar in place; shifting by 10 turns bytes into
    // KiB.
    fprintf(stderr, "\r%s [%s] %3d%% %llu/%llu KiB", label_, bar, percent, (unsigned long long)(done >> 10),
            (unsigned long long)(total_ >> 10));
    // The text ends without a newline, so it is pushed out explicitly in case the stream holds
    // back unfinished lines.
    fflush(stderr);
}
