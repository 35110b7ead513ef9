// The plumbing every tavfs subcommand shares: its table entry, the parsed
// command line, the one-line error reports, numbers with size suffixes, the
// mount of a device, and the progress bar.
#pragma once
#include "fs/fs.h"
#include "installer/cards/card.h"
#include "installer/words/card_problem.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Exit statuses.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1; // an operation failed, or check found a fault
constexpr int EXIT_USAGE = 2;

struct Invocation;

struct OptionSpec {
    const char *name;  // "--label"
    bool takes_value;
};

struct Command {
    const char *name;
    const char *synopsis; // the arguments after the name
    const char *summary;
    std::vector<OptionSpec> options;
    size_t min_args;
    size_t max_args;
    int (*run)(const Invocation &);
};

struct Invocation {
    const Command *command = nullptr;
    std::vector<std::string> args;
    std::map<std::string, std::string> options;
    // Where the volume on args[0] begins and how far it may reach, in
    // 512-byte sectors: --start-sector, or what the device's partition
    // table says (locate_volume).
    uint32_t start_sector = 0;
    uint32_t volume_sectors = BLKDEV_ALL_SECTORS;

    bool has(const std::string &name) const { return options.count(name) != 0; }
    std::string value(const std::string &name, const std::string &fallback = "") const
    {
        auto it = options.find(name);
        return it == options.end() ? fallback : it->second;
    }
};

// Every subcommand, in the order of the overall help.
const std::vector<Command> &all_commands();

void print_help(const Command &command);
// "tavfs NAME: MESSAGE (see tavfs NAME --help)" on standard error; EXIT_USAGE.
int usage_error(const Invocation &inv, const std::string &message);
// "tavfs NAME: OPERATION: SENTENCES (RESULTNAME)" on standard error, the
// sentences saying what happened and what to do (card_problem_text, in the
// catalog's language), the name untranslated for whoever reports it;
// EXIT_FAILED. Without a problem of its own the code's is taken.
int report_failure(const Invocation &inv, const std::string &operation, int code);
int report_failure(const Invocation &inv, const std::string &operation, int code, const CardProblem &problem);
// The same for a step on a volume whose device record may say more (a
// locked card refuses a write mount with DEVICE; the record says why).
int report_failure(const Invocation &inv, const std::string &operation, int code, const blkdev &dev);
// "tavfs NAME: MESSAGE" on standard error; EXIT_FAILED.
int report_message(const Invocation &inv, const std::string &message);

// A decimal number with an optional K, M, G or T suffix (powers of 1024);
// false on anything else or beyond max.
bool parse_number(const std::string &text, uint64_t max, uint64_t *value);
// An option's number: false (after a usage error line) when it does not parse.
bool option_number(const Invocation &inv, const std::string &name, uint64_t fallback, uint64_t max,
                   uint64_t *value, int *status);

// The devices and images the command names are there (args[0]; install's
// DEVICE... before HOSTFILE; every IMAGE of disks; none of mkcard, nor of
// format, which makes a missing image given --sectors and says so without
// it): each that is not, named once, is refused with "no disk or card
// image at PATH" and the problem's sentences (NO_SUCH_DEVICE), before
// anything is tried or written; false then, and *status is EXIT_FAILED. A
// card that goes while the command runs is the command's own failure
// (CARD_GONE).
bool devices_present(const Invocation &inv, int *status);

// For a command that takes --start-sector: its value when given; without it,
// the start of the one FAT32 partition of args[0]'s partition table (a card:
// 2048), or 0 when the device has no table. False after an error line when
// the value does not parse or the table has several FAT32 partitions or
// none.
bool locate_volume(Invocation &inv, int *status);
// --start-sector (as located), --readonly and --preformatted as mount
// arguments; every mount looks names up without regard to case
// (FS_MOUNT_NOCASE).
uint32_t start_sector_of(const Invocation &inv);
uint32_t mount_flags_of(const Invocation &inv, uint32_t extra = 0);

// A volume mounted for one subcommand; unmounted when it goes, unless the
// command already did so to see the result.
struct MountedVolume {
    fs_volume vol;
    bool mounted = false;
    fs_result mount(const std::string &device, uint32_t start_sector, uint32_t flags)
    {
        const fs_result r = fs_mount(&vol, device.c_str(), start_sector, BLKDEV_ALL_SECTORS, flags);
        mounted = r == FS_SUCCESS;
        return r;
    }
    // For commands that only read: a volume of another system, which no
    // write mount takes, is read through a read-only mount instead.
    fs_result mount_to_read(const std::string &device, uint32_t start_sector, uint32_t flags)
    {
        const fs_result r = mount(device, start_sector, flags);
        return r == FS_NOT_THIS_CREATOR && !(flags & FS_MOUNT_READONLY)
                   ? mount(device, start_sector, flags | FS_MOUNT_READONLY)
                   : r;
    }
    fs_result unmount()
    {
        mounted = false;
        return fs_unmount(&vol);
    }
    ~MountedVolume()
    {
        if (mounted)
            fs_unmount(&vol);
    }
};

// A bar on standard error, drawn only when that is a terminal, so that
// scripts and pipes see nothing of it.
class ProgressBar {
public:
    ProgressBar(const char *label, uint64_t total);
    ~ProgressBar();
    ProgressBar(const ProgressBar &) = delete;
    ProgressBar &operator=(const ProgressBar &) = delete;
    void update(uint64_t done);
    // A new step of the same work ("verify"): the bar starts again under
    // that label on a line of its own.
    void phase(const char *label);

private:
    void draw(uint64_t done);
    const char *label_;
    uint64_t total_;
    bool shown_;
    int last_percent_ = -1;
};

// Makes the message catalogs beside the executable (locale/) the ones the
// failure lines speak from, in the language the environment asks for.
void use_catalogs(const char *argv0);

// Subcommands, one file per concern.
int cmd_format(const Invocation &);
int cmd_info(const Invocation &);
int cmd_mkcard(const Invocation &);
int cmd_check(const Invocation &);
int cmd_ls(const Invocation &);
int cmd_get(const Invocation &);
int cmd_put(const Invocation &);
int cmd_rm(const Invocation &);
int cmd_mkdir(const Invocation &);
int cmd_mv(const Invocation &);
int cmd_cp(const Invocation &);
int cmd_truncate(const Invocation &);
int cmd_disks(const Invocation &);
int cmd_status(const Invocation &);
int cmd_install(const Invocation &);
// install onto several cards side by side (cmd_install_cards.cpp): the
// devices before HOSTFILE, or every listed card with --all-cards.
struct InstallOptions {
    unsigned pause_ms = INSTALL_PAUSE_MS;
    unsigned give_up_ms = INSTALL_GIVE_UP_MS;
};
int install_on_cards(const Invocation &inv, const InstallOptions &options);
int cmd_uninstall(const Invocation &);
