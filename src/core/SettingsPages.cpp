/*
 * Builds the Login and Settings pages into given page widgets, recording each control it creates
 * in a TSettingsControls, then copies values between those controls and a TOrderServerSettings.
 * The Build functions must run first, because every other function here dereferences the pointers
 * they fill. FillApiList must run before SettingsToControls so the saved API name can be matched
 * against the list. Profiles are addressed by number through ProfileRadio and ProfileEdit, so the
 * copying and enabling code loops over three profiles and four fields instead of naming each
 * control.
 */
#include "core/SettingsPages.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QVBoxLayout>
#include <QWidget>

#include "support/FileListUnit.h"

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }

// Reuses the page's vertical layout when it has one, so controls added here go below whatever that
// layout already holds; otherwise a new vertical layout is installed on the page.
QVBoxLayout* PageLayout(QWidget* page)
{
    if (auto* v = qobject_cast<QVBoxLayout*>(page->layout())) return v;
    return new QVBoxLayout(page);
}

QLineEdit* MakeEdit(QWidget* parent, const char* name, bool password)
{
    auto* e = new QLineEdit(parent);
    e->setObjectName(name);
    if (password) {
        // Password mode also refuses copying and dragging the text out of the edit.
        e->setEchoMode(QLineEdit::Password);
        e->setStyleSheet("lineedit-password-character: 42");
    }
    return e;
}

// Case-insensitive match used for API folder names, so a stored "live" still selects an item shown
// as "Live".
bool SameText(const QString& a, const std::string& b)
{
    return a.compare(Q(b), Qt::CaseInsensitive) == 0;
}

} // namespace

// Any number other than 0 or 1 gives the developer radio.
QRadioButton* TSettingsControls::ProfileRadio(int profile) const
{
    switch (profile) {
    case 0: return RB_Login_Real;
    case 1: return RB_Login_Simulation;
    default: return RB_Login_Developer;
    }
}

// Field 0 is the user name, 1 the password, 2 the server and 3 the port; profile must be 0..2 and
// field 0..3, since the table is indexed directly. For the real profile the user name is
// Edit_Account and the password Edit_Host.
QLineEdit* TSettingsControls::ProfileEdit(int profile, int field) const
{
    QLineEdit* const edits[3][4] = {
        {Edit_Account, Edit_Host, Edit_Server, Edit_Port},
        {Edit_Sim_Username, Edit_Sim_Password, Edit_Sim_Server, Edit_Sim_Port},
        {Edit_Dev_Username, Edit_Dev_Password, Edit_Dev_Server, Edit_Dev_Port},
    };
    return edits[profile][field];
}

namespace settingspages {

void BuildLoginPage(QWidget* page, TSettingsControls& c)
{
    // Each row ties a profile's object names to the TSettingsControls members that receive its
    // controls, so one loop builds all three profiles.
    struct Row {
        const char* radioName;
        const char* caption;
        const char* edits[4];
        QRadioButton** radio;
        QLineEdit** fields[4];
    };
    const Row rows[3] = {
        {"RB_Login_Real", "Real", {"Edit_Account", "Edit_Host", "Edit_Server", "Edit_Port"},
         &c.RB_Login_Real, {&c.Edit_Account, &c.Edit_Host, &c.Edit_Server, &c.Edit_Port}},
        {"RB_Login_Simulation", "Simulation",
         {"Edit_Sim_Username", "Edit_Sim_Password", "Edit_Sim_Server", "Edit_Sim_Port"},
         &c.RB_Login_Simulation,
         {&c.Edit_Sim_Username, &c.Edit_Sim_Password, &c.Edit_Sim_Server, &c.Edit_Sim_Port}},
        {"RB_Login_Developer", "Developer",
         {"Edit_Dev_Username", "Edit_Dev_Password", "Edit_Dev_Server", "Edit_Dev_Port"},
         &c.RB_Login_Developer,
         {&c.Edit_Dev_Username, &c.Edit_Dev_Password, &c.Edit_Dev_Server, &c.Edit_Dev_Port}},
    };
    static const char* const labels[4] = {"Username", "Password", "Server", "Port"};

    QVBoxLayout* layout = PageLayout(page);
    auto* grid = new QGridLayout;
    // Each profile takes two grid rows: its radio across eight columns at row r*2, then label and
    // edit pairs at row r*2+1 in columns f*2 and f*2+1. The simulation password, for example, has
    // its label at row 3, column 2 and its edit at column 3. The radios share the page as parent,
    // so Qt makes them mutually exclusive.
    for (int r = 0; r < 3; ++r) {
        auto* radio = new QRadioButton(rows[r].caption, page);
        radio->setObjectName(rows[r].radioName);
        *rows[r].radio = radio;
        grid->addWidget(radio, r * 2, 0, 1, 8);
        for (int f = 0; f < 4; ++f) {
            auto* label = new QLabel(labels[f], page);
            // Field 1 is the password, so only those three edits are built in password mode.
            auto* edit = MakeEdit(page, rows[r].edits[f], f == 1);
            label->setBuddy(edit);
            c.ProfileLabels[r][f] = label;
            *rows[r].fields[f] = edit;
            grid->addWidget(label, r * 2 + 1, f * 2);
            grid->addWidget(edit, r * 2 + 1, f * 2 + 1);
        }
    }
    // Host names need the room; a port is short.
    grid->setColumnStretch(1, 2);
    grid->setColumnStretch(3, 2);
    grid->setColumnStretch(5, 3);
    // Columns 1, 3 and 5 hold the user, password and server edits; the port in column 7 gets no
    // stretch and a fixed width of six zero digits plus 12 pixels.
    for (int r = 0; r < 3; ++r) {
        QLineEdit* port = *rows[r].fields[3];
        port->setFixedWidth(port->fontMetrics().horizontalAdvance("000000") + 12);
    }
    // Real is the starting choice; the edits' enabled state is only set when EnableProfileControls
    // runs, as SettingsToControls does.
    c.RB_Login_Real->setChecked(true);
    layout->addLayout(grid);

    c.Label_Warning = new QLabel("Warning: Do not put your user id and password here for auto login "
                                 "unless your computer is located inside a secured area.",
                                 page);
    c.Label_Warning->setObjectName("Label_Warning");
    c.Label_Warning->setWordWrap(true);
    c.Label_Warning->setStyleSheet("color: red");
    layout->addWidget(c.Label_Warning);
    // The stretch keeps the controls at the top when the page is taller than they need.
    layout->addStretch(1);
}

void BuildSettingsPage(QWidget* page, TSettingsControls& c)
{
    QVBoxLayout* layout = PageLayout(page);
    // Each box goes below the previous one, so they appear in the order of the calls that follow.
    auto check = [&](const char* name, const char* caption) {
        auto* box = new QCheckBox(caption, page);
        box->setObjectName(name);
        layout->addWidget(box);
        return box;
    };
    c.CB_UseInternetReferenceTime = check("CB_UseInternetReferenceTime", "Use Internet Reference Time");
    c.CB_StopToStopLimit = check("CB_StopToStopLimit", "Stop -> Stop Limit");
    c.CB_UseMarlowindData = check("CB_UseMarlowindData", "Use Marlowind Data");
    // Hidden, but SettingsToControls and ControlsToSettings still copy it, so the setting survives
    // a load and save unchanged.
    c.CB_UseMarlowindData->setVisible(false);

    auto* apiRow = new QHBoxLayout;
    c.Label_API = new QLabel("ZAD API", page);
    c.CB_API_List = new QComboBox(page);
    c.CB_API_List->setObjectName("CB_API_List");
    // Not editable, so only a name that FillApiList put in the list can be chosen.
    c.CB_API_List->setEditable(false);
    c.Label_API->setBuddy(c.CB_API_List);
    apiRow->addWidget(c.Label_API);
    apiRow->addWidget(c.CB_API_List, 1);
    layout->addLayout(apiRow);
    layout->addStretch(1);
}

void FillApiList(TSettingsControls& c, const std::string& programFolder)
{
    std::string base = programFolder;
    // The slash makes "ZAD API" a child of the folder even when it is given without one; an empty
    // folder gives "/ZAD API".
    if (base.empty() || base.back() != '/') base += '/';
    std::vector<std::string> files, folders;
    ListFilesRecursive(base + "ZAD API", files, folders);
    const std::string root = base + "ZAD API/";
    // Clearing first lets the list be refilled without duplicate items.
    c.CB_API_List->clear();
    for (const std::string& folder : folders) {
        // Trailing slashes are stripped (a lone "/" is kept) so the last "/" separates the
        // folder's own name. With base "/opt/app/", the folder "/opt/app/ZAD API/Live/Beta/"
        // becomes text "Beta" with data "Live/Beta"; a path not under the root keeps its full path
        // as data.
        std::string path = folder;
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        // The item shows the folder's own name and keeps its path below "ZAD API".
        const std::string relative = path.compare(0, root.size(), root) == 0 ? path.substr(root.size()) : path;
        c.CB_API_List->addItem(Q(path.substr(path.find_last_of('/') + 1)), Q(relative));
    }
}

// Returns the data of the first matching item, so two folders with the same name at different
// depths resolve to the one listed first.
std::string ApiRelativePath(const TSettingsControls& c, const std::string& name)
{
    for (int i = 0; i < c.CB_API_List->count(); ++i)
        if (SameText(c.CB_API_List->itemText(i), name)) return S(c.CB_API_List->itemData(i).toString());
    return {};
}

// The shown names, not the relative paths kept as item data.
std::vector<std::string> ApiListItems(const TSettingsControls& c)
{
    std::vector<std::string> items;
    for (int i = 0; i < c.CB_API_List->count(); ++i) items.push_back(S(c.CB_API_List->itemText(i)));
    return items;
}

std::string SelectedApi(const TSettingsControls& c)
{
    // Index -1 covers both an empty list and no selection.
    return c.CB_API_List->currentIndex() < 0 ? std::string() : S(c.CB_API_List->currentText());
}

void SettingsToControls(const TOrderServerSettings& s, TSettingsControls& c)
{
    // The first three fields of each profile are text; the port is shown as its decimal number.
    const std::string* texts[3][3] = {
        {&s.Username, &s.Password, &s.Server},
        {&s.SimUsername, &s.SimPassword, &s.SimServer},
        {&s.DevUsername, &s.DevPassword, &s.DevServer},
    };
    const int ports[3] = {s.Port, s.SimPort, s.DevPort};
    for (int p = 0; p < 3; ++p) {
        for (int f = 0; f < 3; ++f) c.ProfileEdit(p, f)->setText(Q(*texts[p][f]));
        c.ProfileEdit(p, 3)->setText(QString::number(ports[p]));
    }
    // A UseSim outside 0..2 leaves the radios as they were; enabling runs after the radio is set,
    // so the checked profile's controls are the enabled ones.
    if (s.UseSim >= 0 && s.UseSim <= 2) c.ProfileRadio(s.UseSim)->setChecked(true);
    EnableProfileControls(c);

    c.CB_StopToStopLimit->setChecked(s.StopToStopLimit);
    c.CB_UseInternetReferenceTime->setChecked(s.UseInternetReferenceTime);
    c.CB_UseMarlowindData->setChecked(s.UseMarlowindData);
    // These two boxes belong to the top panel and are built elsewhere, so they may still be null
    // here.
    if (c.CB_AcceptOrders) c.CB_AcceptOrders->setChecked(s.AcceptOrders);
    if (c.CB_AutoConnect) c.CB_AutoConnect->setChecked(s.AutoConnect);

    // Picks the first item whose name matches LastSelectedAPI regardless of case. With no match,
    // including an empty name, it picks the first item; with an empty list it picks -1, so nothing
    // is selected.
    int index = c.CB_API_List->count() > 0 ? 0 : -1;
    for (int i = 0; i < c.CB_API_List->count(); ++i) {
        if (SameText(c.CB_API_List->itemText(i), s.LastSelectedAPI)) {
            index = i;
            break;
        }
    }
    c.CB_API_List->setCurrentIndex(index);
}

// Reads back the profiles, the profile choice and the Settings page boxes; AcceptOrders,
// AutoConnect and LastSelectedAPI keep their values, and the API choice reaches the file through
// SelectedApi.
void ControlsToSettings(const TSettingsControls& c, TOrderServerSettings& s)
{
    std::string* texts[3][3] = {
        {&s.Username, &s.Password, &s.Server},
        {&s.SimUsername, &s.SimPassword, &s.SimServer},
        {&s.DevUsername, &s.DevPassword, &s.DevServer},
    };
    int* ports[3] = {&s.Port, &s.SimPort, &s.DevPort};
    for (int p = 0; p < 3; ++p) {
        // Blanks and control characters are trimmed from every text field, passwords included; a
        // port that is not a plain decimal integer, such as "abc", becomes DefaultPort.
        for (int f = 0; f < 3; ++f) *texts[p][f] = settingsfile::TrimBlanks(S(c.ProfileEdit(p, f)->text()));
        *ports[p] = settingsfile::IntOrDefault(S(c.ProfileEdit(p, 3)->text()), settingsfile::DefaultPort);
    }
    // Simulation wins when checked; with neither simulation nor real checked the result is 2,
    // developer.
    s.UseSim = c.RB_Login_Simulation->isChecked() ? 1 : c.RB_Login_Real->isChecked() ? 0 : 2;
    s.StopToStopLimit = c.CB_StopToStopLimit->isChecked();
    s.UseInternetReferenceTime = c.CB_UseInternetReferenceTime->isChecked();
    s.UseMarlowindData = c.CB_UseMarlowindData->isChecked();
}

void EnableProfileControls(TSettingsControls& c)
{
    for (int p = 0; p < 3; ++p) {
        // Only the checked profile's labels and edits stay enabled; with no radio checked, all of
        // them are disabled.
        const bool on = c.ProfileRadio(p)->isChecked();
        for (int f = 0; f < 4; ++f) {
            c.ProfileLabels[p][f]->setEnabled(on);
            c.ProfileEdit(p, f)->setEnabled(on);
        }
    }
}

} // namespace settingspages
