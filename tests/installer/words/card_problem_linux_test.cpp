// What a person at the card is told when an install fails, one row per
// failure staged on image files (a card with too little firmware space, a
// plain volume, a damaged card, a device path with nothing at it, a missing
// host file, an empty one, a folder) or through the device seam (a locked
// card refusing writes with EROFS, a card the system does not let us write,
// a card gone from its reader, one in use, a failing card, a card giving
// back other bytes): the problem, its sentences in English and German, the
// tavfs line where tavfs can be given the same failure, and how many
// attempts it took - one for what no pause can change, three for what may
// pass.
#include "installer/support/card_ops_support.h"

#include "installer/words/translate.h"
#include "support/fault_device.h"
#include "support/peers.h"
#include "support/volume_check.h"
#include "support/sizes.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <libintl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// How the failure is brought about.
enum class Staging {
    TOO_LARGE,      // 1.2 MB firmware space, a 2 MB host file
    NO_PLACEHOLDER, // a card whose firmware folder has no placeholder
    PLAIN_VOLUME,   // zeros: no FAT32 at all
    DIRTY_CARD,     // formatted, its pre-format marker still set
    NO_IMAGE,       // the device path names nothing as the install begins (a mistyped name)
    WRITES_REFUSED, // every write fails with write_errno from the drive's first sector on
    WRITES_FAIL,    // writes past the reserved region fail with EIO
    CHANGED_READS,  // the read-back gets other bytes
    HOST_MISSING,
    HOST_EMPTY,
    HOST_FOLDER,
};

struct ProblemCase {
    const char *what;
    Staging staging;
    int write_errno; // WRITES_REFUSED
    fs_result code;
    CardProblemKind kind;
    int attempts;
    const char *english;
    const char *german;
    bool by_tavfs; // staged on files alone, so tavfs can meet it too
};
void PrintTo(const ProblemCase &c, std::ostream *os) { *os << c.what; }

// Both sizes of the too-large row: 300 groups of 4 KiB, and the host file.
constexpr uint64_t TOO_LARGE_SPACE = 300 * 4096; // 1.17 MB, shown rounded down
constexpr size_t TOO_LARGE_FILE = 2000000;       // 1.91 MB, shown rounded up

const ProblemCase CASES[] = {
    {"too_large", Staging::TOO_LARGE, 0, FS_NOSPACE, CardProblemKind::IMAGE_TOO_LARGE, 1,
     "The firmware file is 2.0 MB, but this card's firmware space is 1.1 MB. Use a card prepared for larger "
     "firmware, or the firmware file meant for this card.",
     "Die Firmware-Datei ist 2.0 MB groß, der Firmware-Speicher dieser Karte aber nur 1.1 MB. Verwenden Sie eine "
     "für größere Firmware vorbereitete Karte oder die für diese Karte bestimmte Firmware-Datei.",
     true},
    {"no_placeholder", Staging::NO_PLACEHOLDER, 0, FS_NOSPACE, CardProblemKind::NO_PLACEHOLDER, 1,
     "The card's firmware folder has no free space prepared for this firmware. Use a card prepared for this "
     "firmware.",
     "Der Firmware-Ordner der Karte hat keinen für diese Firmware vorbereiteten freien Platz. Verwenden Sie eine "
     "für diese Firmware vorbereitete Karte.",
     true},
    {"not_a_card", Staging::PLAIN_VOLUME, 0, FS_NOT_FAT32, CardProblemKind::NOT_A_CARD, 1,
     "This disk does not hold a card of this system. Choose another disk, or prepare the card for this system "
     "first.",
     "Dieser Datenträger enthält keine Karte dieses Systems. Wählen Sie einen anderen Datenträger oder bereiten Sie "
     "die Karte zuerst für dieses System vor.",
     true},
    {"damaged", Staging::DIRTY_CARD, 0, FS_PREFMT_DIRTY, CardProblemKind::CARD_DAMAGED, 1,
     "The card's volume is damaged. \"tavfs check --repair\" on the card may help; otherwise prepare the card "
     "again.",
     "Das Dateisystem der Karte ist beschädigt. \"tavfs check --repair\" auf der Karte kann helfen; andernfalls "
     "bereiten Sie die Karte neu vor.",
     true},
    {"write_protected", Staging::WRITES_REFUSED, EROFS, FS_DEVICE, CardProblemKind::WRITE_PROTECTED, 1,
     "The card is write-protected. Slide the lock switch on its side away from \"Lock\", insert the card again "
     "and retry.",
     "Die Karte ist schreibgeschützt. Schieben Sie den Sperrschalter an ihrer Seite weg von \"Lock\", stecken Sie "
     "die Karte erneut ein und versuchen Sie es noch einmal.",
     false},
    // What opening a read-only image file for writing gives a user.
    {"read_only", Staging::WRITES_REFUSED, EACCES, FS_DEVICE, CardProblemKind::READ_ONLY, 1,
     "The card or image file is read-only for you. Make it writable, or use the program with administrator "
     "rights.",
     "Die Karte oder Abbilddatei ist für Sie nur lesbar. Machen Sie sie beschreibbar oder verwenden Sie das "
     "Programm mit Administratorrechten.",
     false},
    // There when the install began, gone from the reader as it writes.
    {"card_pulled_out", Staging::WRITES_REFUSED, ENODEV, FS_DEVICE, CardProblemKind::CARD_GONE, 3,
     "The card was pulled out, or its reader is gone. Insert it again, press Refresh and choose it again.",
     "Die Karte wurde herausgezogen oder ihr Lesegerät ist fort. Stecken Sie sie wieder ein, klicken Sie auf "
     "Aktualisieren und wählen Sie sie erneut.",
     false},
    // tavfs refuses it before its install starts, in a line of its own
    // (tests/tools/tavfs/missing_device_test.cpp).
    {"no_such_device", Staging::NO_IMAGE, 0, FS_DEVICE, CardProblemKind::NO_SUCH_DEVICE, 1,
     "There is no disk or card image at this path. Check the name of the disk or image file.",
     "Unter diesem Pfad gibt es keinen Datenträger und kein Kartenabbild. Prüfen Sie den Namen des Datenträgers "
     "oder der Abbilddatei.",
     false},
    {"card_out_of_reader", Staging::WRITES_REFUSED, ENOMEDIUM, FS_DEVICE, CardProblemKind::CARD_NOT_READY, 3,
     "The card is not ready: it may be out of the reader or loose. Push it in firmly and try again.",
     "Die Karte ist nicht bereit: Sie steckt vielleicht nicht oder nur locker im Lesegerät. Drücken Sie sie fest "
     "hinein und versuchen Sie es erneut.",
     false},
    {"card_in_use", Staging::WRITES_REFUSED, EBUSY, FS_DEVICE, CardProblemKind::CARD_BUSY, 3,
     "The card is in use by another program and cannot be released. Close the programs and windows that show its "
     "files, then try again.",
     "Die Karte wird von einem anderen Programm verwendet und kann nicht freigegeben werden. Schließen Sie die "
     "Programme und Fenster, die ihre Dateien zeigen, und versuchen Sie es erneut.",
     false},
    {"write_error", Staging::WRITES_FAIL, 0, FS_DEVICE, CardProblemKind::DEVICE_FAILED, 3,
     "The card could not be read or written. Insert it again and retry; if it keeps failing, the card or the "
     "reader may be faulty.",
     "Die Karte konnte nicht gelesen oder beschrieben werden. Stecken Sie sie erneut ein und versuchen Sie es noch "
     "einmal; schlägt es weiter fehl, ist vielleicht die Karte oder das Lesegerät defekt.",
     false},
    {"read_back_differs", Staging::CHANGED_READS, 0, FS_DEVICE, CardProblemKind::READ_BACK_DIFFERS, 3,
     "The firmware read back from the card differs from the file. The card may be failing: try another card or "
     "card reader.",
     "Die von der Karte zurückgelesene Firmware weicht von der Datei ab. Die Karte ist vielleicht defekt: Versuchen "
     "Sie eine andere Karte oder ein anderes Lesegerät.",
     false},
    {"host_file_missing", Staging::HOST_MISSING, 0, FS_FILE_NOT_FOUND, CardProblemKind::HOST_FILE_MISSING, 1,
     "The firmware file does not exist. Check its name and folder, and choose it again.",
     "Die Firmware-Datei existiert nicht. Prüfen Sie ihren Namen und Ordner und wählen Sie sie erneut.", true},
    {"host_file_empty", Staging::HOST_EMPTY, 0, FS_INVALID_PARAM, CardProblemKind::HOST_FILE_EMPTY, 1,
     "The firmware file is empty. Choose the complete firmware file; it may not have been downloaded or copied "
     "whole.",
     "Die Firmware-Datei ist leer. Wählen Sie die vollständige Firmware-Datei; sie wurde vielleicht nicht ganz "
     "heruntergeladen oder kopiert.",
     true},
    {"host_file_folder", Staging::HOST_FOLDER, 0, FS_INTERNAL, CardProblemKind::HOST_FILE_FOLDER, 1,
     "The firmware path names a folder, not a file. Choose the firmware file itself.",
     "Der Firmware-Pfad nennt einen Ordner, keine Datei. Wählen Sie die Firmware-Datei selbst.", true},
};

// What a tavfs command line writes to standard error, and its status.
CommandResult tavfs_errors(const std::string &command)
{
    return run_command("sh -c " + shell_quote(command + " 2>&1 >/dev/null"));
}

// The catalogs tavfs speaks from, compiled beside it by the build.
std::string built_catalogs()
{
    return std::filesystem::path(TAVFS_PATH).parent_path().string() + "/locale";
}

// A card, a host file and the device path of one row.
struct Staged {
    std::unique_ptr<PreformattedCard> card;
    std::unique_ptr<TempImage> other; // a plain or dirty volume
    std::string device;
    std::string host;
    uint64_t fat_pos = 0;
};

Staged stage(const ProblemCase &c)
{
    Staged s;
    s.card = std::make_unique<PreformattedCard>(
        c.staging == Staging::TOO_LARGE        ? card_params(16 * MiB, 1, 300)
        : c.staging == Staging::NO_PLACEHOLDER ? card_params(8 * MiB, 0, 2)
                                               : card_params(8 * MiB, 2, 64));
    EXPECT_EQ(s.card->made, FS_SUCCESS);
    s.device = s.card->img.path();
    const std::string dir = s.card->img.dir();
    CardGeometry geo;
    EXPECT_TRUE(card_geometry(s.card->img, &geo, CARD_VOLUME_POS));
    s.fat_pos = geo.fat_pos;
    const size_t host_size = c.staging == Staging::TOO_LARGE ? TOO_LARGE_FILE : 200 * 1024;
    s.host = write_host_file(dir, "fw.brn", pattern_bytes(host_size, 7));
    switch (c.staging) {
    case Staging::PLAIN_VOLUME:
        s.other = std::make_unique<TempImage>(8 * MiB, "plain.img");
        s.device = s.other->path();
        break;
    case Staging::DIRTY_CARD:
        s.other = std::make_unique<TempImage>(8 * MiB, "dirty.img");
        EXPECT_EQ(fs_format(s.other->c_path(), CARD_START_SECTOR, BLKDEV_ALL_SECTORS, nullptr, 0xFFFFFFFF), FS_SUCCESS);
        s.other->write(0, s.card->img.read(0, BLKDEV_SECTOR_SIZE));
        s.device = s.other->path();
        break;
    case Staging::NO_IMAGE:
        s.device = dir + "/nothere.img";
        break;
    case Staging::HOST_MISSING:
        s.host = dir + "/missing.brn";
        break;
    case Staging::HOST_EMPTY:
        s.host = write_host_file(dir, "empty.brn", {});
        break;
    case Staging::HOST_FOLDER:
        s.host = dir + "/folder.brn";
        std::filesystem::create_directory(s.host);
        break;
    default:
        break;
    }
    return s;
}

// The C library's catalog settings, put back after a German lookup.
class GermanCatalog {
public:
    GermanCatalog()
    {
        const char *folder = bindtextdomain(MESSAGE_DOMAIN, nullptr);
        folder_ = folder ? folder : "";
        const char *language = getenv("LANGUAGE");
        had_language_ = language != nullptr;
        language_ = language ? language : "";
        messages_ = setlocale(LC_MESSAGES, nullptr);
        setlocale(LC_MESSAGES, "C.UTF-8");
        setenv("LANGUAGE", "de", 1);
        translate_use_catalogs(built_catalogs(), nullptr);
    }
    ~GermanCatalog()
    {
        bindtextdomain(MESSAGE_DOMAIN, folder_.c_str());
        if (had_language_)
            setenv("LANGUAGE", language_.c_str(), 1);
        else
            unsetenv("LANGUAGE");
        setlocale(LC_MESSAGES, messages_.c_str());
    }

private:
    std::string folder_, language_, messages_;
    bool had_language_ = false;
};

class CardProblems : public ::testing::TestWithParam<ProblemCase> {};

TEST_P(CardProblems, SaySoInBothLanguagesAfterTheirAttempts)
{
    const ProblemCase &c = GetParam();
    Staged s = stage(c);
    DiskEntry disk;
    disk.device_id = s.device;
    std::string error_text;
    InstallCheck check;
    int attempts = 0, pauses = 0;
    check.attempt = [&attempts](int) { attempts++; };
    check.pausing = [&pauses](unsigned) { pauses++; };
    fs_result r;
    ::testing::internal::CaptureStderr();
    {
        std::optional<FaultDevice> device;
        std::optional<CorruptingReads> reads;
        if (c.staging == Staging::WRITES_REFUSED || c.staging == Staging::WRITES_FAIL) {
            device.emplace();
            device->write_errno = c.staging == Staging::WRITES_FAIL ? EIO : c.write_errno;
            device->failing_writes_from = c.staging == Staging::WRITES_FAIL ? s.fat_pos : 0;
        }
        if (c.staging == Staging::CHANGED_READS)
            reads.emplace(64 * 1024);
        r = install_firmware_retrying(disk, s.host, error_text, false, 1, {}, nullptr, &check);
    }
    const std::string diagnostics = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(r, c.code) << fs_result_text(r);
    EXPECT_EQ(check.problem.kind, c.kind) << card_problem_word(check.problem.kind);
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(pauses, c.attempts == 1 ? 0 : c.attempts) << "the settle pause only where waiting may help";
    if (c.kind == CardProblemKind::IMAGE_TOO_LARGE) {
        EXPECT_EQ(check.problem.image_bytes, TOO_LARGE_FILE);
        EXPECT_EQ(check.problem.space_bytes, TOO_LARGE_SPACE);
    }
    // The system's own reason reaches the caller and the platform's line.
    if (c.staging == Staging::WRITES_REFUSED) {
        EXPECT_NE(error_text.find(strerror(c.write_errno)), std::string::npos) << error_text;
        EXPECT_EQ(diagnostics.rfind("ERROR(Linux): " + error_text + "\n", 0), 0u) << diagnostics;
    }
    EXPECT_EQ(diagnostics.find("ERROR(Windows)"), std::string::npos) << diagnostics;
    EXPECT_EQ(diagnostics.find("): \n"), std::string::npos) << "an empty reason line: " << diagnostics;

    EXPECT_EQ(card_problem_text(check.problem), c.english);
    {
        GermanCatalog german;
        EXPECT_EQ(card_problem_text(check.problem), c.german);
    }

    if (!c.by_tavfs)
        return;
    for (const bool in_german : {false, true}) {
        const std::string language = in_german ? "LANGUAGE=de LANG=C.UTF-8 " : "";
        const CommandResult tavfs = tavfs_errors(language + TAVFS_PATH + " install " + shell_quote(s.device) + " " +
                                                 shell_quote(s.host) + " --pause-ms 1");
        EXPECT_EQ(tavfs.status, 1) << tavfs.output;
        const std::string line = std::string(": ") + (in_german ? c.german : c.english) + " (" +
                                 fs_result_text(c.code) + ")\n";
        ASSERT_GE(tavfs.output.size(), line.size()) << tavfs.output;
        EXPECT_EQ(tavfs.output.substr(tavfs.output.size() - line.size()), line) << tavfs.output;
        EXPECT_NE(tavfs.output.find("tavfs install: install_firmware " + s.host), std::string::npos) << tavfs.output;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CardProblems, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<ProblemCase> &info) {
                             return std::string(info.param.what);
                         });

// The system's codes as the device layer hands them over.
TEST(DeviceConditions, ErrnoSaysWhatBecameOfTheCard)
{
    const struct {
        int code;
        DeviceCondition condition;
    } cases[] = {
        {0, DeviceCondition::NONE},          {EROFS, DeviceCondition::WRITE_PROTECTED},
        {EACCES, DeviceCondition::NO_RIGHTS}, {EPERM, DeviceCondition::NO_RIGHTS},
        {ENOENT, DeviceCondition::GONE},      {ENXIO, DeviceCondition::GONE},
        {ENODEV, DeviceCondition::GONE},      {ENOMEDIUM, DeviceCondition::NOT_READY},
        {EBUSY, DeviceCondition::BUSY},       {EIO, DeviceCondition::OTHER},
    };
    for (const auto &c : cases)
        EXPECT_EQ(device_condition(uint32_t(c.code), true), c.condition) << strerror(c.code);
    EXPECT_STREQ(platform_name(), "Linux");
}

// A read-only image file opened for writing, as a user meets it (root may
// write any file, so only a user can stage it): the system's "Permission
// denied" reaches the reason text and the install ends at once.
TEST(CardProblemsAsAUser, ReadOnlyImageFile)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root writes read-only files; the seam row read_only stands for this case";
    PreformattedCard card(card_params(8 * MiB, 2, 64));
    ASSERT_EQ(card.made, FS_SUCCESS);
    const std::string host = write_host_file(card.img.dir(), "fw.brn", pattern_bytes(1000, 3));
    ASSERT_EQ(chmod(card.img.c_path(), 0444), 0);
    DiskEntry disk;
    disk.device_id = card.img.path();
    std::string error_text;
    InstallCheck check;
    int attempts = 0;
    check.attempt = [&attempts](int) { attempts++; };
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(install_firmware_retrying(disk, host, error_text, false, 1, {}, nullptr, &check), FS_DEVICE);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(check.problem.kind, CardProblemKind::READ_ONLY);
    EXPECT_NE(error_text.find(strerror(EACCES)), std::string::npos) << error_text;
    EXPECT_EQ(attempts, 1);
}

// A volume with no room left for a file: tavfs says the card is full.
TEST(CardProblemsInTavfs, AFullVolume)
{
    TempImage img(2 * MiB, "full.img");
    CommandResult r = run_command(std::string(TAVFS_PATH) + " format " + shell_quote(img.path()) + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string host = write_host_file(img.dir(), "big.bin", pattern_bytes(3 * MiB, 4));
    r = tavfs_errors(std::string(TAVFS_PATH) + " put " + shell_quote(img.path()) + " " + shell_quote(host) +
                     " big.bin");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find(": The card is full. Remove files from it, or use a larger card. (NOSPACE)\n"),
              std::string::npos)
        << r.output;
}

} // namespace
