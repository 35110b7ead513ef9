/*
 * Turns a failed step into a small problem value, and that value into what is shown or sent about
 * it. The classifiers take a result code, a stage and a device condition, or look at a path on the
 * host, and choose a kind; from the kind one switch gives the sentences, a table the protocol
 * word, and another switch whether a new attempt is worthwhile. No changing state is kept here
 * between calls. A kind added to the enum needs its row in the table and its case in the text
 * switch, and a case in the waiting switch if a retry may cure it.
 */
#include "installer/words/card_problem.h"

#include "fs/device/host_io.h"
#include "installer/words/translate.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace {

// Both the divisor of size_text and the length from which it counts in megabytes.
constexpr uint64_t MEGABYTE = 1024 * 1024;

struct ProblemWord {
    CardProblemKind kind;
    const char *word;
};

// Searched in both directions, so each kind and each word stands here once. A kind without a row
// would go out as "unexpected" and come back as UNEXPECTED, losing what was known.
const ProblemWord WORDS[] = {
    {CardProblemKind::NONE, "none"},
    {CardProblemKind::IMAGE_TOO_LARGE, "too-large"},
    {CardProblemKind::NO_PLACEHOLDER, "no-placeholder"},
    {CardProblemKind::CARD_FULL, "card-full"},
    {CardProblemKind::NOT_A_CARD, "not-a-card"},
    {CardProblemKind::CARD_DAMAGED, "damaged"},
    {CardProblemKind::WRITE_PROTECTED, "write-protected"},
    {CardProblemKind::READ_ONLY, "read-only"},
    {CardProblemKind::CARD_GONE, "gone"},
    {CardProblemKind::CARD_NOT_READY, "not-ready"},
    {CardProblemKind::CARD_BUSY, "busy"},
    {CardProblemKind::DEVICE_FAILED, "device-failed"},
    {CardProblemKind::READ_BACK_DIFFERS, "read-back-differs"},
    {CardProblemKind::CARD_NOT_ANSWERING, "not-answering"},
    {CardProblemKind::DEVICE_CHANGED, "device-changed"},
    {CardProblemKind::NO_SUCH_DEVICE, "no-device"},
    {CardProblemKind::INSTALL_STOPPED, "stopped"},
    {CardProblemKind::HOST_FILE_MISSING, "file-missing"},
    {CardProblemKind::HOST_FILE_UNREADABLE, "file-unreadable"},
    {CardProblemKind::HOST_FILE_EMPTY, "file-empty"},
    {CardProblemKind::HOST_FILE_FOLDER, "file-is-folder"},
    {CardProblemKind::HOST_FILE_CHANGED, "file-changed"},
    {CardProblemKind::PASSWORD_NOT_GIVEN, "no-password"},
    {CardProblemKind::HELPER_NOT_ALLOWED, "not-allowed"},
    {CardProblemKind::NO_SUCH_NAME, "no-such-name"},
    {CardProblemKind::NAME_TAKEN, "name-taken"},
    {CardProblemKind::BAD_NAME, "bad-name"},
    {CardProblemKind::NOT_A_FOLDER, "not-a-folder"},
    {CardProblemKind::NOT_A_FILE, "not-a-file"},
    {CardProblemKind::FOLDER_NOT_EMPTY, "folder-not-empty"},
    {CardProblemKind::OUT_OF_MEMORY, "out-of-memory"},
    {CardProblemKind::UNEXPECTED, "unexpected"},
};

// Both sizes stay 0, so two problems of the same kind made here compare equal. Only
// image_too_large fills the sizes in afterwards.
CardProblem problem(CardProblemKind kind)
{
    CardProblem p;
    p.kind = kind;
    return p;
}

// What the device layer's condition says of a DEVICE failure.
CardProblemKind device_problem(DeviceCondition device)
{
    switch (device) {
    case DeviceCondition::WRITE_PROTECTED:
        return CardProblemKind::WRITE_PROTECTED;
    case DeviceCondition::NO_RIGHTS:
        return CardProblemKind::READ_ONLY;
    case DeviceCondition::GONE:
        return CardProblemKind::CARD_GONE;
    case DeviceCondition::NOT_READY:
        return CardProblemKind::CARD_NOT_READY;
    case DeviceCondition::BUSY:
        return CardProblemKind::CARD_BUSY;
    // A device failure without a code is still a failure: it must end as DEVICE_FAILED, not as a
    // problem of kind NONE, which would read as success.
    case DeviceCondition::NONE:
    case DeviceCondition::OTHER:
        break;
    }
    return CardProblemKind::DEVICE_FAILED;
}

} // namespace

// Formats twice, first to measure and then to write. The format may hold fewer than three %s, as
// printf ignores surplus arguments, but no other conversion and no fourth %s; that binds a
// translated format too.
std::string formatted(const char *format, const std::string &first, const std::string &second,
                      const std::string &third)
{
    const int length = snprintf(nullptr, 0, format, first.c_str(), second.c_str(), third.c_str());
    // A negative length is a formatting error and must not reach the size computation below.
    if (length <= 0)
        return format;
    // One byte more than the text, for the terminating zero snprintf writes; the resize drops it
    // again. "no disk or card image at %s" with "/dev/sdb" measures 33, is written into 34 bytes
    // and ends as 33.
    std::string text(size_t(length) + 1, '\0');
    snprintf(&text[0], text.size(), format, first.c_str(), second.c_str(), third.c_str());
    text.resize(size_t(length));
    return text;
}

CardProblem card_problem_classify(fs_result code, CardStage stage, DeviceCondition device)
{
    // Asked before the device condition, so a code left over from an earlier failure cannot turn a
    // success into a problem.
    if (code == FS_SUCCESS)
        return problem(CardProblemKind::NONE);
    // The device's own word comes first: a locked card fails the mount
    // with DEVICE, and the system's code says why.
    if (code == FS_DEVICE || (code == FS_BUSY && device != DeviceCondition::NONE))
        return problem(device_problem(device));
    // FS_DEVICE has been answered above, and FS_BUSY gets here only when the device layer has no
    // code: with GONE it has already become CARD_GONE, with NONE it becomes CARD_BUSY below.
    switch (code) {
    case FS_NOSPACE:
        // The same code has two meanings: while the image is being created it is the prepared
        // space that is lacking, at the other stages the volume's free space.
        return problem(stage == CardStage::FIRMWARE ? CardProblemKind::NO_PLACEHOLDER : CardProblemKind::CARD_FULL);
    case FS_NOT_FAT32:
    case FS_NOT_THIS_CREATOR:
        return problem(CardProblemKind::NOT_A_CARD);
    case FS_INVALID_FS_FORMAT:
    case FS_PREFMT_DIRTY:
    case FS_NON_GROUPED_CLUSTER:
        return problem(CardProblemKind::CARD_DAMAGED);
    case FS_BUSY:
        return problem(CardProblemKind::CARD_BUSY);
    case FS_READONLY:
        return problem(CardProblemKind::READ_ONLY);
    // Outside the FIRMWARE stage the two codes part again: FS_NOT_DIR during VOLUME gives
    // NOT_A_FOLDER, FS_FILE_NOT_FOUND gives NO_SUCH_NAME.
    case FS_FILE_NOT_FOUND:
    case FS_NOT_DIR:
        // Without its firmware folder a volume is no card of this system.
        return problem(stage == CardStage::FIRMWARE ? CardProblemKind::NOT_A_CARD
                       : code == FS_NOT_DIR        ? CardProblemKind::NOT_A_FOLDER
                                                   : CardProblemKind::NO_SUCH_NAME);
    case FS_FILE_DUPLICATED:
        return problem(CardProblemKind::NAME_TAKEN);
    case FS_INVALID_NAME:
        return problem(CardProblemKind::BAD_NAME);
    case FS_NOT_FILE:
        return problem(CardProblemKind::NOT_A_FILE);
    case FS_DIR_NOT_EMPTY:
        return problem(CardProblemKind::FOLDER_NOT_EMPTY);
    case FS_NOMEM:
        return problem(CardProblemKind::OUT_OF_MEMORY);
    // Codes without a case of their own end here, and card_problem_waiting_helps lets them be
    // tried again.
    default:
        return problem(CardProblemKind::UNEXPECTED);
    }
}

// Uses the codes the record holds at the time of the call. They matter only for FS_DEVICE and
// FS_BUSY; for other results the classification does not look at the device.
CardProblem card_problem_of(fs_result code, CardStage stage, const blkdev &dev)
{
    return card_problem_classify(code, stage, device_condition(dev.last_error, dev.last_error_system));
}

// Goes from the cheapest check to the opening of the file, and the first finding wins. The file is
// closed again before returning, so the answer and the length describe this moment only.
CardProblem host_file_problem(const char *path, uint64_t *length)
{
    if (!path || !*path)
        return problem(CardProblemKind::HOST_FILE_MISSING);
    std::error_code error;
    // The path is UTF-8; a plain narrow string would be read in the active code page on Windows.
    const std::filesystem::path where = std::filesystem::u8path(path);
    // The overload with an error code does not throw. The error itself is not needed: a status
    // that cannot be determined is neither of the two types below, and opening the file then
    // decides.
    const std::filesystem::file_status status = std::filesystem::status(where, error);
    if (status.type() == std::filesystem::file_type::not_found)
        return problem(CardProblemKind::HOST_FILE_MISSING);
    // Asked before opening, because fopen on Linux can open a folder for reading and the trouble
    // would show only later.
    if (status.type() == std::filesystem::file_type::directory)
        return problem(CardProblemKind::HOST_FILE_FOLDER);
    FILE *file = host_fopen(path, "rb");
    if (!file)
        return problem(CardProblemKind::HOST_FILE_UNREADABLE);
    uint64_t size = 0;
    const bool sized = host_file_size(file, &size);
    // Closed before the result is judged, so neither way out leaves the file open.
    fclose(file);
    if (!sized)
        return problem(CardProblemKind::HOST_FILE_UNREADABLE);
    // Written for an empty file too, as 0; the earlier returns leave the caller's value untouched.
    if (length)
        *length = size;
    return problem(size == 0 ? CardProblemKind::HOST_FILE_EMPTY : CardProblemKind::NONE);
}

// The value carries no path. Where the path should be named, no_device_text gives that line.
CardProblem device_path_problem(const std::string &device_path)
{
    return problem(host_path_exists(device_path) ? CardProblemKind::NONE : CardProblemKind::NO_SUCH_DEVICE);
}

std::string no_device_text(const std::string &device_path)
{
    // The path is an argument and not part of the format, so a percent sign in it is harmless.
    return formatted(translate("no disk or card image at %s"), device_path);
}

// Compares nothing: the caller has already found that the image does not fit. Without the two
// sizes the sentence would show "0.0 KB" for both.
CardProblem image_too_large(uint64_t image_bytes, uint64_t space_bytes)
{
    CardProblem p = problem(CardProblemKind::IMAGE_TOO_LARGE);
    p.image_bytes = image_bytes;
    p.space_bytes = space_bytes;
    return p;
}

// Lists the kinds that may pass by themselves or on a second try. The others, NONE included, fall
// to false, so a new kind is not retried until it is named here.
bool card_problem_waiting_helps(const CardProblem &p)
{
    switch (p.kind) {
    case CardProblemKind::CARD_GONE: // put back into the same reader, it is the same disk again
    case CardProblemKind::CARD_NOT_READY:
    case CardProblemKind::CARD_BUSY:
    case CardProblemKind::DEVICE_FAILED:
    case CardProblemKind::READ_BACK_DIFFERS:
    case CardProblemKind::OUT_OF_MEMORY:
    case CardProblemKind::UNEXPECTED:
        return true;
    default:
        return false;
    }
}

std::string size_text(uint64_t bytes, bool round_up)
{
    // Tenths in integers: no locale puts a comma here, and no rounding
    // shows a file as small as a space it does not fit. Below a megabyte
    // kilobytes, or a card's few groups would read as "0.0 MB".
    const uint64_t unit = bytes < MEGABYTE ? 1024 : MEGABYTE;
    // Only the remainder is multiplied, so nothing overflows. 1572865 bytes leave 524289, giving 5
    // tenths and "1.5 MB"; with round_up unit - 1 is added first, giving 6 and "1.6 MB".
    const uint64_t part = (bytes % unit) * 10 + (round_up ? unit - 1 : 0);
    // Rounding up can make part / unit 10, which carries into the whole number: 2097151 bytes
    // become 10 + 10 tenths, "2.0 MB". The unit was chosen before rounding, so 1048575 bytes
    // rounded up read "1024.0 KB".
    const uint64_t tenths = (bytes / unit) * 10 + part / unit;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + (unit == MEGABYTE ? " MB" : " KB");
}

std::string card_problem_text(const CardProblem &p)
{
    // Has no default, so a compiler that checks enum switches can point out a kind without a text.
    switch (p.kind) {
    case CardProblemKind::NONE:
        return "";
    case CardProblemKind::IMAGE_TOO_LARGE:
        // The file is rounded up and the space down, so a file one byte too long does not show the
        // same size as the space. The %s are filled in order, so a translation has to name the
        // file's size first.
        return formatted(translate("The firmware file is %s, but this card's firmware space is %s. Use a card "
                                   "prepared for larger firmware, or the firmware file meant for this card."),
                         size_text(p.image_bytes, true), size_text(p.space_bytes));
    case CardProblemKind::NO_PLACEHOLDER:
        return translate("The card's firmware folder has no free space prepared for this firmware. Use a card "
                         "prepared for this firmware.");
    case CardProblemKind::CARD_FULL:
        return translate("The card is full. Remove files from it, or use a larger card.");
    case CardProblemKind::NOT_A_CARD:
        return translate("This disk does not hold a card of this system. Choose another disk, or prepare the card "
                         "for this system first.");
    case CardProblemKind::CARD_DAMAGED:
        return translate("The card's volume is damaged. \"tavfs check --repair\" on the card may help; otherwise "
                         "prepare the card again.");
    case CardProblemKind::WRITE_PROTECTED:
        return translate("The card is write-protected. Slide the lock switch on its side away from \"Lock\", insert "
                         "the card again and retry.");
    case CardProblemKind::READ_ONLY:
        return translate("The card or image file is read-only for you. Make it writable, or use the program with "
                         "administrator rights.");
    case CardProblemKind::CARD_GONE:
        return translate("The card was pulled out, or its reader is gone. Insert it again, press Refresh and choose "
                         "it again.");
    case CardProblemKind::CARD_NOT_READY:
        return translate("The card is not ready: it may be out of the reader or loose. Push it in firmly and try "
                         "again.");
    case CardProblemKind::CARD_BUSY:
        return translate("The card is in use by another program and cannot be released. Close the programs and "
                         "windows that show its files, then try again.");
    case CardProblemKind::DEVICE_FAILED:
        return translate("The card could not be read or written. Insert it again and retry; if it keeps failing, "
                         "the card or the reader may be faulty.");
    case CardProblemKind::READ_BACK_DIFFERS:
        return translate("The firmware read back from the card differs from the file. The card may be failing: "
                         "try another card or card reader.");
    case CardProblemKind::CARD_NOT_ANSWERING:
        return translate("The card stopped answering; pull it out, check the reader, and install it again.");
    case CardProblemKind::DEVICE_CHANGED:
        return translate("The disk in this reader is not the one that was checked; nothing was written to it. Press "
                         "Refresh and choose the card again.");
    case CardProblemKind::NO_SUCH_DEVICE:
        return translate("There is no disk or card image at this path. Check the name of the disk or image file.");
    case CardProblemKind::INSTALL_STOPPED:
        return translate("The install was stopped before the new firmware was in place; the card keeps its old "
                         "firmware. Install it again when you are ready.");
    case CardProblemKind::HOST_FILE_MISSING:
        return translate("The firmware file does not exist. Check its name and folder, and choose it again.");
    case CardProblemKind::HOST_FILE_UNREADABLE:
        return translate("The firmware file cannot be read. Check that you may read it and that its disk works, "
                         "then try again.");
    case CardProblemKind::HOST_FILE_EMPTY:
        return translate("The firmware file is empty. Choose the complete firmware file; it may not have been "
                         "downloaded or copied whole.");
    case CardProblemKind::HOST_FILE_FOLDER:
        return translate("The firmware path names a folder, not a file. Choose the firmware file itself.");
    case CardProblemKind::HOST_FILE_CHANGED:
        return translate("The firmware file changed while it was being installed, so the card kept its old "
                         "firmware. Install it again once the file is complete.");
    case CardProblemKind::PASSWORD_NOT_GIVEN:
        return translate("The administrator password was not given, so the card readers cannot be opened. Press "
                         "Refresh to be asked again.");
    case CardProblemKind::HELPER_NOT_ALLOWED:
        return translate("You may not open the card readers: administrator rights were refused, or the disk helper "
                         "is missing. Ask an administrator, or install the program again.");
    case CardProblemKind::NO_SUCH_NAME:
        return translate("No file or folder of that name is on the volume. Check the path.");
    case CardProblemKind::NAME_TAKEN:
        return translate("A file or folder of that name exists already. Choose another name, or remove the old one "
                         "first.");
    case CardProblemKind::BAD_NAME:
        // The limit comes from the constant, so the sentence follows when the constant changes.
        return formatted(translate("The name is not allowed on the volume. A name may be at most %s characters "
                                   "(UTF-16 units) long, without characters such as * ? : \" < > |. Choose "
                                   "another name."),
                         std::to_string(FS_NAME_MAX_UNITS));
    case CardProblemKind::NOT_A_FOLDER:
        return translate("A part of the path is a file, not a folder. Check the path.");
    case CardProblemKind::NOT_A_FILE:
        return translate("The path names a folder, not a file. Name a file.");
    case CardProblemKind::FOLDER_NOT_EMPTY:
        return translate("The folder is not empty. Remove what it holds first.");
    case CardProblemKind::OUT_OF_MEMORY:
        return translate("The computer ran out of memory. Close other programs and try again.");
    case CardProblemKind::UNEXPECTED:
        // Shares the return below with any value outside the enum.
        break;
    }
    return translate("Something unexpected went wrong. Try again; if it happens again, report the result code.");
}

// The result points to a string literal, so it stays valid and is not to be freed.
const char *card_problem_word(CardProblemKind kind)
{
    for (const ProblemWord &w : WORDS)
        if (w.kind == kind)
            return w.word;
    return "unexpected";
}

// The match is exact, case included. On false, kind keeps the caller's value; "unexpected" is
// itself a known word and gives true.
bool card_problem_from_word(const std::string &word, CardProblemKind &kind)
{
    for (const ProblemWord &w : WORDS)
        if (word == w.word) {
            kind = w.kind;
            return true;
        }
    return false;
}
