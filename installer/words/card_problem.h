// What went wrong with a card operation, in the words of the person in
// front of the card: a failure is classified once, where it happens (its
// result code, the step it ended in, what the device layer or the host
// said), into a problem value. The value says whether waiting can change
// it, and gives its one or two sentences through the message catalog. The
// window, tavfs and the disk helper's answers all carry this value.
#pragma once
#include "fs/fs.h"

#include <cstdint>
#include <string>

enum class CardProblemKind : uint8_t {
    NONE,
    // The firmware file and the card's firmware space.
    IMAGE_TOO_LARGE, // image_bytes and space_bytes say both sizes
    NO_PLACEHOLDER,  // the firmware folder has no placeholder for the image
    CARD_FULL,
    // The card's volume.
    NOT_A_CARD,
    CARD_DAMAGED,
    // The card as the system sees it.
    WRITE_PROTECTED,
    READ_ONLY, // no right to write it: a read-only image file, a disk without rights
    CARD_GONE,
    CARD_NOT_READY,
    CARD_BUSY,
    DEVICE_FAILED,
    READ_BACK_DIFFERS,
    CARD_NOT_ANSWERING, // no progress for the give-up time: the install stopped waiting for it
    DEVICE_CHANGED,     // the disk at the path is not the one that was checked
    NO_SUCH_DEVICE,     // nothing at the device path when the command began
    INSTALL_STOPPED,    // a person stopped the install before the new image was in place
    // The firmware file on the host.
    HOST_FILE_MISSING,
    HOST_FILE_UNREADABLE,
    HOST_FILE_EMPTY,
    HOST_FILE_FOLDER,
    HOST_FILE_CHANGED, // its length, change time or bytes moved while it was installed
    // The disk helper that opens the disks (pkexec's answers).
    PASSWORD_NOT_GIVEN,
    HELPER_NOT_ALLOWED,
    // Files and folders on a volume (tavfs).
    NO_SUCH_NAME,
    NAME_TAKEN,
    BAD_NAME,
    NOT_A_FOLDER,
    NOT_A_FILE,
    FOLDER_NOT_EMPTY,
    OUT_OF_MEMORY,
    UNEXPECTED,
};

struct CardProblem {
    CardProblemKind kind = CardProblemKind::NONE;
    uint64_t image_bytes = 0; // IMAGE_TOO_LARGE: the firmware file's length
    uint64_t space_bytes = 0; // IMAGE_TOO_LARGE: the most the card's firmware space takes
    bool operator==(const CardProblem &other) const
    {
        return kind == other.kind && image_bytes == other.image_bytes && space_bytes == other.space_bytes;
    }
    bool operator!=(const CardProblem &other) const { return !(*this == other); }
};

// Where a failure happened, as far as the classification needs it.
enum class CardStage : uint8_t {
    VOLUME,    // mounting the card's volume, or anything a tool does on a volume
    FIRMWARE,  // creating the firmware image in the firmware folder
    WRITE,     // writing, closing and naming the image, reading it back, the unmount
};

// What the device layer's code (blkdev last_error; system said whether the
// system gave it rather than the C library's errno) means for the card.
// Platform file: errno on Linux, the system's error codes on Windows.
enum class DeviceCondition : uint8_t { NONE, WRITE_PROTECTED, NO_RIGHTS, GONE, NOT_READY, BUSY, OTHER };
DeviceCondition device_condition(uint32_t code, bool system);
// The platform's name in the diagnostic line: "Linux", "Windows".
const char *platform_name();

// The problem of a failed card step. A result without a failure is NONE.
CardProblem card_problem_classify(fs_result code, CardStage stage, DeviceCondition device);
// The same, from the device record's code of a volume the step used.
CardProblem card_problem_of(fs_result code, CardStage stage, const blkdev &dev);
// What is wrong with a host file to be installed, before anything else is
// done: missing, a folder, unreadable or empty (NONE when it can be read
// and holds bytes). Its length goes to *length when given.
CardProblem host_file_problem(const char *path, uint64_t *length = nullptr);
// Whether anything is at a card operation's device path (a disk, a card
// image) as the operation begins: NO_SUCH_DEVICE when the system says
// nothing is there, a mistyped name rather than a card pulled out, which
// no attempt can change; NONE otherwise, and whatever else is wrong the
// operation's own steps find. Looked at once, at the start: a card that
// goes during the operation is the device layer's CARD_GONE.
CardProblem device_path_problem(const std::string &device_path);
// The line that names such a path, through the catalog: "no disk or card
// image at PATH".
std::string no_device_text(const std::string &device_path);
CardProblem image_too_large(uint64_t image_bytes, uint64_t space_bytes);

// False for problems that another attempt a few seconds later cannot
// change: the install ends at once, without the settle pause.
bool card_problem_waiting_helps(const CardProblem &problem);

// The problem's sentences through the catalog (UTF-8); empty for NONE.
std::string card_problem_text(const CardProblem &problem);
// A size with one decimal, always with a point, and its unit: megabytes
// (2^20 bytes), or kilobytes below one; rounded down, or up with round_up
// (a file is never shown smaller than it is).
std::string size_text(uint64_t bytes, bool round_up = false);
// A catalog's text with up to three %s filled in; the text itself when it
// cannot be formatted.
std::string formatted(const char *format, const std::string &first, const std::string &second = "",
                      const std::string &third = "");

// The problem's word in the helper's protocol and in test names
// ("too-large"); card_problem_from_word is false for any other word.
const char *card_problem_word(CardProblemKind kind);
bool card_problem_from_word(const std::string &word, CardProblemKind &kind);
