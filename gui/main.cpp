// The program's entry: the toolkit creates the application object.
#include "gui/devedu_app.h"

wxIMPLEMENT_APP(DeveduApp);
