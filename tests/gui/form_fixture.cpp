/*
 * Drives the real main window over temporary card images and reads the outcome back from those
 * images. Cards are added first; OpenForm then passes their paths to a new window and waits for
 * its first listing. Each user action sends the toolkit's event to the control, and the double
 * click and the button click then turn the event loop until the window's command has ended, so a
 * test can judge texts and image bytes right away. The window pointer is shared by all of them and
 * becomes null when the window closes itself.
 */
#include "form_fixture.h"

#include "gui_environment.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/event.h>
#include <wx/stopwatch.h>
#include <wx/weakref.h>

// Called when the box is about to be shown. A mismatch is recorded without stopping, and OK is
// answered regardless, so the window's command can go on to its end.
int ExpectMessageBox::OnInvoked(wxMessageDialog *box) const
{
    EXPECT_EQ(box->GetMessage(), m_message);
    EXPECT_EQ(box->GetCaption(), m_caption);
    // The toolkit adds the information icon to a box that names none.
    const long shown = box->GetMessageDialogStyle() & (wxOK | wxCENTRE | wxICON_ERROR);
    EXPECT_EQ(shown, m_style) << "style of \"" << m_message << "\"";
    return wxID_OK;
}

// The texts go out through the test's own pointers, because the expectation is gone once
// wxTEST_DIALOG ends. The strings must outlive the box.
int KeepMessageBox::OnInvoked(wxMessageDialog *box) const
{
    *m_message = box->GetMessage();
    *m_caption = box->GetCaption();
    const long shown = box->GetMessageDialogStyle() & (wxOK | wxCENTRE | wxICON_ERROR);
    EXPECT_EQ(shown, m_style) << "style of \"" << *m_message << "\"";
    return wxID_OK;
}

void FormTest::TearDown()
{
    if (m_form)
        m_form->Destroy();
    // Destroy on a top-level window only schedules the deletion. The loop has to turn for it to
    // happen, and it does so here while the cards still exist.
    ProcessEventsFor(20);
    const std::vector<std::string> dialogs = TakeUnexpectedDialogs();
    // The message is built only when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(dialogs.empty()) << dialogs.size() << " unexpected dialogs, first: " << dialogs.front();
}

// Each card is held by its own pointer, so the references returned earlier stay valid when the
// vector grows.
PreformattedCard &FormTest::AddCard(const PreformattedCardParams &params)
{
    m_cards.push_back(std::make_unique<PreformattedCard>(params));
    EXPECT_EQ(m_cards.back()->made, FS_SUCCESS);
    return *m_cards.back();
}

FormUnderTest &FormTest::OpenForm(const std::vector<std::string> &extraImages,
                                  std::unique_ptr<DiskEventSource> events, std::unique_ptr<CardService> service)
{
    std::vector<std::string> images;
    for (const auto &card : m_cards)
        images.push_back(card->img.path());
    images.insert(images.end(), extraImages.begin(), extraImages.end());
    // The toolkit owns the window: it is ended with Destroy, not delete. The pointer is
    // overwritten here, so a test that opens a second window must destroy the first one itself.
    m_form = new FormUnderTest(nullptr, images, std::move(service), std::move(events));
    m_form->Show();
    WaitForCommand();
    ProcessEventsFor(50);
    EXPECT_TRUE(Chosen().empty()) << "a disk was selected without the user";
    return *m_form;
}

void FormTest::WaitForCommand()
{
    // A window closed during its command closes itself when the command
    // ends: the reference then empties.
    wxWeakRef<FormUnderTest> form(m_form);
    wxStopWatch watch;
    // The reference is tested before each use, since handling events may delete the window. The
    // limit of 120000 ms turns a hanging command into a failure.
    while (form && form->CommandRunning() && watch.Time() < 120000)
        ProcessEventsFor(5);
    EXPECT_TRUE(!form || !form->CommandRunning()) << "the command did not end within two minutes";
    // What the command ends with is posted: let it run.
    ProcessEventsFor(20);
    // Keeps TearDown from destroying a window that is already gone. Tests that close the window
    // must expect a null m_form afterwards.
    if (!form)
        m_form = nullptr;
}

// Entry i of m_disks belongs to row i of the list box, so the index found serves as the row.
int FormTest::RowOf(const PreformattedCard &card) const
{
    for (size_t i = 0; i < m_form->m_disks.size(); i++)
        if (m_form->m_disks[i].device_id == card.img.path())
            return int(i);
    ADD_FAILURE() << card.img.path() << " is not listed";
    return wxNOT_FOUND;
}

void FormTest::SelectRow(int row)
{
    // The list allows several rows at once and SetSelection adds to them, so the others are
    // cleared first.
    m_form->m_diskList->DeselectAll();
    m_form->m_diskList->SetSelection(row);
}

void FormTest::SelectAllCards()
{
    // The command is found by its place as the first item of the menu, so moving the item breaks
    // this. It does not wait for a command to end.
    wxMenuItem *item = m_form->m_cardsMenu->FindItemByPosition(0);
    wxCommandEvent event(wxEVT_MENU, item->GetId());
    event.SetEventObject(m_form);
    m_form->GetEventHandler()->ProcessEvent(event);
}

std::vector<int> FormTest::Chosen() const
{
    wxArrayInt selections;
    m_form->m_diskList->GetSelections(selections);
    std::vector<int> rows(selections.begin(), selections.end());
    // The order in which the toolkit reports the rows is not relied on; sorting lets tests compare
    // with a plain ascending list.
    std::sort(rows.begin(), rows.end());
    return rows;
}

void FormTest::DoubleClickRow(int row)
{
    // The toolkit selects the row, then reports the double click.
    SelectRow(row);
    wxCommandEvent event(wxEVT_LISTBOX_DCLICK, m_form->m_diskList->GetId());
    event.SetEventObject(m_form->m_diskList);
    event.SetInt(row);
    m_form->m_diskList->GetEventHandler()->ProcessEvent(event);
    WaitForCommand();
}

void FormTest::ClickButton(wxButton *button)
{
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    // ProcessEvent runs the handler before it returns, so a command it starts is already running
    // when the wait begins.
    button->GetEventHandler()->ProcessEvent(event);
    WaitForCommand();
}

void FormTest::TypePath(const std::string &path)
{
    // Key by key, as typing does: every change fires the text event.
    m_form->m_fileText->Clear();
    for (char c : path)
        m_form->m_fileText->AppendText(wxString(1, c));
}

std::string FormTest::HostDir()
{
    // Made on first use for the folder it comes with. Keeping the object keeps the folder for the
    // rest of the test.
    if (!m_hostDir)
        m_hostDir = std::make_unique<TempImage>(0, "unused");
    return m_hostDir->dir();
}

std::string FormTest::HostFile(const std::string &name, const std::vector<uint8_t> &bytes)
{
    const std::string path = HostDir() + "/" + name;
    // "wb" empties an existing file, so a test can use the same name again with other bytes.
    FILE *f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr) << path;
    if (f) {
        EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        fclose(f);
    }
    return path;
}

std::vector<CardFile> FirmwareOnCard(PreformattedCard &card)
{
    std::vector<CardFile> files;
    // Mounted read-only, so looking at the card does not change the image that a test may compare
    // afterwards.
    EXPECT_EQ(card.mount(PreformattedCard::CARD_FLAGS | FS_MOUNT_READONLY), FS_SUCCESS);
    fs_dir dir{};
    EXPECT_EQ(fs_opendir(&card.vol, "SYSTEM", FS_OPEN_READONLY, &dir), FS_SUCCESS);
    fs_dirent entry;
    while (fs_readdir(&dir, &entry) == FS_SUCCESS)
        if (strcmp(entry.long_name, ".") != 0 && strcmp(entry.long_name, "..") != 0)
            files.push_back({entry.long_name, {}});
    fs_closedir(&dir);
    // The names are collected and the folder closed before the first file is opened. The result
    // keeps the folder's order.
    for (CardFile &file : files) {
        fs_file f{};
        const std::string path = std::string("SYSTEM/") + file.name;
        EXPECT_EQ(fs_open(&card.vol, path.c_str(), FS_OPEN_READONLY, &f), FS_SUCCESS) << path;
        uint8_t buffer[1024];
        uint32_t got = 0;
        while (fs_read(&f, buffer, sizeof buffer, &got) == FS_SUCCESS && got > 0)
            file.bytes.insert(file.bytes.end(), buffer, buffer + got);
        fs_close(&f);
    }
    EXPECT_EQ(card.unmount(), FS_SUCCESS);
    return files;
}

void Screenshot(const std::string &name)
{
    const char *dir = getenv("HOLVIK_SCREENSHOT_DIR");
    const std::string path = std::string(dir && *dir ? dir : ".") + "/" + name;
    // An old picture is removed first, so the size check below cannot pass on one from an earlier
    // run.
    unlink(path.c_str());
    const std::string command = "import -window root '" + path + "'";
    ASSERT_EQ(system(command.c_str()), 0) << command;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_GT(st.st_size, 1000) << path;
}

bool GermanPass()
{
    const char *language = getenv("LANGUAGE");
    // Only the exact value "de" counts; "de_DE" or "de:en" does not.
    return language && strcmp(language, "de") == 0;
}

PreformattedCardParams ThreePieceCardParams()
{
    PreformattedCardParams params;
    params.placeholders = 2;
    // 800 groups of 4 KiB are 3200 KiB, a little over 3 MiB, so an image of three 1 MiB pieces
    // fits in one placeholder.
    params.groups_each = 800;
    return params;
}
