// With LANGUAGE=de the window, its messages and the result-code names speak
// German from the catalog beside the executable. These run in the test
// command's second pass, which sets LANGUAGE=de; elsewhere they skip.
#include "form_fixture.h"

#include "installer/cards/card.h"

#include <cstdlib>
#include <cstring>
#include <libintl.h>

namespace {

// Gives each test below the window fixture plus the language check. The check sits in SetUp, so a
// skipped test does not run its body and opens no window.
class GermanForm : public FormTest {
protected:
    void SetUp() override
    {
        // TearDown still runs after a skip, which is why it has to cope with a null m_form.
        if (!GermanPass())
            GTEST_SKIP() << "runs with LANGUAGE=de";
    }
};

TEST_F(GermanForm, WindowTextsAreGerman)
{
    // No card is needed, since these labels do not depend on the list.
    FormUnderTest &form = OpenForm();
    EXPECT_EQ(form.GetTitle(), "Holvik"); // the title is a name, never translated
    struct Case {
        wxString shown, german;
    } cases[] = {
        {form.m_refreshButton->GetLabel(), "Aktualisieren"},
        {form.m_installButton->GetLabel(), "Installieren"},
        {form.m_browseButton->GetLabel(), "Durchsuchen"},
        {form.m_menuBar->GetMenuLabelText(0), "Karten"},
        {form.m_cardsMenu->FindItemByPosition(0)->GetItemLabelText(), wxString::FromUTF8("Alle Karten wählen")},
        {form.m_menuBar->GetMenuLabelText(1), "Hilfe"},
        {form.m_helpMenu->FindItemByPosition(0)->GetItemLabelText(), wxString::FromUTF8("Über")},
        {form.m_guidanceText->GetLabel(),
         wxString::FromUTF8("Doppelklicken Sie in die Datenträgerliste, um einen Datenträger zu wählen")},
        {form.m_infoText->GetLabel(), wxString::FromUTF8("Ungültiger Datenträger!")},
    };
    // The menu texts are read through the LabelText calls, which leave out the shortcut marks, so
    // the table holds just the words. Texts with umlauts go through FromUTF8 so that they do not
    // depend on the locale's conversion.
    for (const Case &c : cases)
        EXPECT_EQ(c.shown, c.german);
}

TEST_F(GermanForm, MessagesAndResultNamesAreGerman)
{
    PreformattedCard &card = AddCard();
    OpenForm();
    // Clicked before a row is chosen, because the double click below would select the card and
    // this message would not come.
    wxTEST_DIALOG(ClickButton(m_form->m_installButton),
                  ExpectMessageBox(wxString::FromUTF8("Kein Datenträger ausgewählt!"), "Fehler",
                                   wxOK | wxCENTRE | wxICON_ERROR));
    EXPECT_EQ(Status(), wxString::FromUTF8("FEHLER: Kein Datenträger ausgewählt!"));

    DoubleClickRow(RowOf(card));
    // The card holds no firmware, yet the uninstall still reports success.
    EXPECT_EQ(Status(), "Firmware-Dateien erfolgreich entfernt.");
    EXPECT_TRUE(m_form->m_infoText->GetLabel().StartsWith("Bezeichnung: Disk image\n"))
        << m_form->m_infoText->GetLabel();
    // Only the start and the end are compared, because the path and the sizes between them vary
    // with the image. "Disk image" stays English.
    EXPECT_TRUE(m_form->m_infoText->GetLabel().EndsWith("Firmware-Dateien: Nicht gefunden\n"));
    EXPECT_EQ(m_form->m_diskList->GetString(RowOf(card)),
              wxString::FromUTF8("HOLVIKCARD \u2014 card.img, 64 MB - Firmware-Speicher: 8.0 KB"));
    EXPECT_EQ(fs_result_name(FS_NOSPACE), "KEIN_PLATZ");
    EXPECT_EQ(fs_result_name(99), "UNBEKANNT");
}

} // namespace
