// The application object: translations, the main window, and the decision
// whether this process may show it or must first relaunch itself elevated.
#pragma once
#include "installer/cards/card_service.h"

#include <memory>
#include <string>
#include <vector>
#include <wx/app.h>
#include <wx/intl.h>

class DeveduApp : public wxApp {
public:
    bool OnInit() override;
    // A card given up while it hung gets a moment to answer, so that its
    // first sector is put back, before the program ends.
    int OnExit() override;

    void InitLocalization();
    bool NeedsElevation();
    bool RelaunchElevated();
    // Who does the card operations: null for this process.
    std::unique_ptr<CardService> ChooseService(const std::vector<std::string> &images);

private:
    // The arguments after the program name, in narrow form.
    std::vector<std::string> Arguments() const;

    // Default-constructed: makes the toolkit's translation lookup active.
    wxLocale m_locale;
};
