// The window over a card service whose answers the test sets: what it
// makes of a listing that found disks needing rights, and of each kind of
// failed install, in English and, in the German pass, in German.
#include "form_fixture.h"

#include "installer/cards/card.h"
#include "installer/helper/helper_client.h"

#include <cstdlib>
#include <cstring>

namespace {

// Lists one card, whose status cannot be read, and ends every install as told.
class ScriptedService : public CardService {
public:
    // Gives the same listing on every call, so a Refresh meets rights_missing again just as the
    // first listing did.
    DiskListing list(const std::vector<std::string> &) override { return listing; }
    DiskStatus status(const std::string &device) override
    {
        // Only the device name is filled in; nothing marks the status as valid.
        DiskStatus none;
        none.device = device;
        return none;
    }
    // Answers at once and reports nothing to the observer, so the window has just the result to go
    // by.
    InstallResult install(const InstallRequest &, InstallObserver &) override { return installed; }
    fs_result uninstall(const std::string &) override { return FS_DEVICE; }

    DiskListing listing;
    InstallResult installed;
};

// Returned by value, so a test can change its own listing, for example set rights_missing, without
// touching another's.
DiskListing OneCard()
{
    DiskListing listing;
    listing.disks.push_back(DiskEntry{"/scripted/card", "Scripted card", 64});
    return listing;
}

// Opens the window over a ScriptedService and drives an install to its error box. The German tests
// share these helpers, which is why the expected message and caption are passed in.
class ScriptedServiceTest : public FormTest {
protected:
    FormUnderTest &OpenScripted(const DiskListing &listing, const InstallResult &installed = InstallResult())
    {
        // The answers are filled in before the service is moved into the window, since this
        // pointer is empty afterwards. To get other answers, a test opens another window.
        auto service = std::make_unique<ScriptedService>();
        service->listing = listing;
        service->installed = installed;
        return OpenForm({}, nullptr, std::move(service));
    }
    // Install on the listed card, expecting an error box with message.
    void InstallExpectingError(const wxString &message, const wxString &caption)
    {
        // One selected row makes the window call install(), which ScriptedService answers; a batch
        // would go to install_many(), which it does not override. The path must name an existing
        // file before the click, so a real one is made.
        SelectRow(0);
        TypePath(HostFile("KT4410.brn", pattern_bytes(100, 3)));
        wxTEST_DIALOG(ClickButton(m_form->m_installButton),
                      ExpectMessageBox(message, caption, wxOK | wxCENTRE | wxICON_ERROR));
    }
};

TEST_F(ScriptedServiceTest, ADiskThatNeedsRightsIsNamedByTheFirstListing)
{
    DiskListing listing = OneCard();
    OpenScripted(listing);
    EXPECT_EQ(Status(), "") << "no disk needed rights";
    // The first window goes before the second opens, and the pointer is cleared so that it does
    // not refer to a destroyed window in between.
    m_form->Destroy();
    m_form = nullptr;

    // The first service holds a copy, so this change reaches only the window opened next.
    listing.rights_missing = true;
    OpenScripted(listing);
    EXPECT_EQ(Status(), "Physical disks are not listed: opening them needs root rights.");
    // The note does not replace the listing: the disk that was found still stands in the list.
    EXPECT_EQ(m_form->m_diskList->GetCount(), 1u);
    // Said once: a later listing leaves the status bar alone.
    m_form->m_statusBar->SetStatusText("before the Refresh", 0);
    ClickButton(m_form->m_refreshButton);
    // The marker text would be gone if the Refresh had written the note again or cleared the bar.
    EXPECT_EQ(Status(), "before the Refresh");
}

struct FailedInstall {
    // Also becomes the last part of the test's name, so it must be unique in the table and made of
    // letters, digits or underscores.
    const char *what;
    InstallResult installed;
    const char *shown;
};
// GoogleTest finds this by its name and prints the case with it; otherwise it would dump the
// struct's raw bytes.
void PrintTo(const FailedInstall &c, std::ostream *os) { *os << c.what; }

class ScriptedInstall : public ScriptedServiceTest, public ::testing::WithParamInterface<FailedInstall> {};

// The read-back's failure is the window's own words whatever text comes
// with it; any other failure shows its text, or else its result's name.
TEST_P(ScriptedInstall, ShowsTheFailureInTheWindowsWords)
{
    const FailedInstall &c = GetParam();
    OpenScripted(OneCard(), c.installed);
    InstallExpectingError(c.shown, "Error");
    // The status bar repeats the box's message behind a prefix, so both must carry the same words.
    EXPECT_EQ(Status(), wxString("ERROR: ") + c.shown);
}

// Without a problem, a row shows its text, or the code's name if the text is empty: FS_NOSPACE
// with "" gives "NOSPACE". With a problem, the problem's sentence comes first and the code follows
// in brackets, joined by the device's reason if there is one, as in "(DEVICE: ...)". The rows for
// service failures show their text with no code. Sizes are in units of 1048576 bytes with one
// decimal: 12582912 gives 12.0 MB and 8180000 gives 7.8 MB.
INSTANTIATE_TEST_SUITE_P(
    Table, ScriptedInstall,
    ::testing::Values(
        FailedInstall{"ReadBack", install_failed(InstallFailure::READ_BACK, FS_DEVICE, "read back other bytes"),
                      "The firmware file on the card differs from the file installed."},
        FailedInstall{"CardWithItsReason", install_failed(InstallFailure::CARD, FS_DEVICE, "the device's own reason"),
                      "the device's own reason"},
        FailedInstall{"CardWithoutReason", install_failed(InstallFailure::CARD, FS_NOSPACE, ""), "NOSPACE"},
        FailedInstall{"HelperGone", install_failed(InstallFailure::SERVICE, FS_DEVICE, "The disk helper has ended."),
                      "The disk helper has ended."},
        FailedInstall{"HostFile", install_failed(InstallFailure::HOST_FILE, FS_FILE_NOT_FOUND, ""), "FILE_NOT_FOUND"},
        // What the installer (here or in the helper) found, said as a problem
        // with the code beside it, and the device's reason when it gave one.
        FailedInstall{"TooLarge",
                      install_failed(InstallFailure::CARD, FS_NOSPACE, "", image_too_large(12582912, 8180000)),
                      "The firmware file is 12.0 MB, but this card's firmware space is 7.8 MB. Use a card prepared for "
                      "larger firmware, or the firmware file meant for this card. (NOSPACE)"},
        FailedInstall{"WriteProtected",
                      install_failed(InstallFailure::CARD, FS_DEVICE,
                                     "Error occurred when write device, reason: Read-only file system (ERR=1E)",
                                     {CardProblemKind::WRITE_PROTECTED, 0, 0}),
                      "The card is write-protected. Slide the lock switch on its side away from \"Lock\", insert the "
                      "card again and retry. (DEVICE: Error occurred when write device, reason: Read-only file system "
                      "(ERR=1E))"},
        FailedInstall{"ReadBackAsAProblem",
                      install_failed(InstallFailure::READ_BACK, FS_DEVICE, INSTALL_VERIFY_FAILED_TEXT,
                                     {CardProblemKind::READ_BACK_DIFFERS, 0, 0}),
                      "The firmware read back from the card differs from the file. The card may be failing: try "
                      "another card or card reader. (DEVICE)"},
        FailedInstall{"HostFileEmpty",
                      install_failed(InstallFailure::HOST_FILE, FS_INVALID_PARAM, "",
                                     {CardProblemKind::HOST_FILE_EMPTY, 0, 0}),
                      "The firmware file is empty. Choose the complete firmware file; it may not have been downloaded "
                      "or copied whole. (INVALID_PARAM)"},
        FailedInstall{"PasswordNotGiven",
                      install_failed(InstallFailure::SERVICE, FS_DEVICE, helper_end_reason(true, 126, 0)),
                      "The administrator password was not given, so the card readers cannot be opened. Press Refresh "
                      "to be asked again."},
        FailedInstall{"HelperNotAllowed",
                      install_failed(InstallFailure::SERVICE, FS_DEVICE, helper_end_reason(true, 127, 0)),
                      "You may not open the card readers: administrator rights were refused, or the disk helper is "
                      "missing. Ask an administrator, or install the program again."}),
    [](const ::testing::TestParamInfo<FailedInstall> &info) { return std::string(info.param.what); });

// The German pass: the read-back's words and the rights note from the catalog.
class GermanScriptedService : public ScriptedServiceTest {
protected:
    // A skip in SetUp() keeps the test body from running, so the German texts are not compared
    // with a window in another language.
    void SetUp() override
    {
        if (!GermanPass())
            GTEST_SKIP() << "runs with LANGUAGE=de";
    }
};

TEST_F(GermanScriptedService, ReadBackFailureAndRightsNote)
{
    DiskListing listing = OneCard();
    listing.rights_missing = true;
    // One window serves both checks: the listing sets off the note when it opens, and the
    // read-back failure comes with the install. No problem is attached to that failure, so the
    // window's short sentence is expected, without a code in brackets.
    OpenScripted(listing, install_failed(InstallFailure::READ_BACK, FS_DEVICE, INSTALL_VERIFY_FAILED_TEXT));
    // The literal holds UTF-8 bytes for its umlauts, and FromUTF8() reads them as such whatever
    // the locale. The sentence below is plain ASCII and needs no conversion.
    EXPECT_EQ(Status(), wxString::FromUTF8("Physische Datenträger werden nicht aufgeführt: Sie zu öffnen erfordert "
                                           "Root-Rechte."));
    const wxString differs = "Die Firmware-Datei auf der Karte weicht von der installierten Datei ab.";
    InstallExpectingError(differs, "Fehler");
    EXPECT_EQ(Status(), wxString::FromUTF8("FEHLER: ") + differs);
}

// The German pass: each problem's window text in German, with the code's
// German name beside it.
TEST_F(GermanScriptedService, ProblemsInGerman)
{
    // The code in brackets is translated as well: FS_NOSPACE appears as KEIN_PLATZ. The sizes keep
    // the decimal point, 12.0 and not 12,0. The service failure shows its sentence alone, as in
    // the English table.
    const struct {
        InstallResult installed;
        const char *shown;
    } cases[] = {
        {install_failed(InstallFailure::CARD, FS_NOSPACE, "", image_too_large(12582912, 8180000)),
         "Die Firmware-Datei ist 12.0 MB groß, der Firmware-Speicher dieser Karte aber nur 7.8 MB. Verwenden Sie "
         "eine für größere Firmware vorbereitete Karte oder die für diese Karte bestimmte Firmware-Datei. "
         "(KEIN_PLATZ)"},
        {install_failed(InstallFailure::CARD, FS_DEVICE, "", {CardProblemKind::WRITE_PROTECTED, 0, 0}),
         "Die Karte ist schreibgeschützt. Schieben Sie den Sperrschalter an ihrer Seite weg von \"Lock\", stecken "
         "Sie die Karte erneut ein und versuchen Sie es noch einmal. (GERÄTEFEHLER)"},
        {install_failed(InstallFailure::CARD, FS_PREFMT_DIRTY, "", {CardProblemKind::CARD_DAMAGED, 0, 0}),
         "Das Dateisystem der Karte ist beschädigt. \"tavfs check --repair\" auf der Karte kann helfen; andernfalls "
         "bereiten Sie die Karte neu vor. (VORFORMATIERUNG_UNSAUBER)"},
        {install_failed(InstallFailure::SERVICE, FS_DEVICE, helper_end_reason(true, 126, 0)),
         "Das Administratorpasswort wurde nicht eingegeben, daher können die Kartenlesegeräte nicht geöffnet werden. "
         "Klicken Sie auf Aktualisieren, um erneut gefragt zu werden."},
    };
    for (const auto &c : cases) {
        // Each case needs a window of its own, because the service's answer is fixed when the
        // window opens.
        OpenScripted(OneCard(), c.installed);
        const wxString shown = wxString::FromUTF8(c.shown);
        InstallExpectingError(shown, "Fehler");
        EXPECT_EQ(Status(), wxString::FromUTF8("FEHLER: ") + shown);
        // Closes this case's window before the next pass opens another; the cleared pointer is set
        // again by that opening.
        m_form->Destroy();
        m_form = nullptr;
    }
}

} // namespace
