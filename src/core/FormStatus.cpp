// The status display: the top panel with the host and broker link states, the counters and the two
// option check boxes; the popup menu of the notification icon and of the window; the About page's
// picture.
#include "core/CVOrderServerFormUnit.h"

#include <QAction>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include <cstdio>

#include "support/XPThemeSupportUnit.h"

namespace {

// The broker's web page, opened from the About page's picture.
constexpr const char* kBrokerWebPage = "https://www.zad-brokerage.example/";

// Panel states by link flag: not connected, connected.
const QColor LinkStateColor[2] = {QColor(255, 255, 0), QColor(0, 255, 0)};
// Indexed by a bool link flag, false picking entry 0 and true entry 1; LinkStateColor uses the
// same order.
const char* const LinkStateText[2] = {"Not Connected", "Connected"};

constexpr const char* kStatusNA = "Status N/A";

QLabel* MakePanel(QWidget* parent, const char* name, const char* caption, const char* hint)
{
    auto* panel = new QLabel(caption, parent);
    panel->setObjectName(name);
    panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    panel->setAlignment(Qt::AlignCenter);
    panel->setMinimumWidth(86);
    panel->setFixedHeight(21);
    // Without filling its background the label would not paint the palette's Window colour that
    // SetPanelState sets.
    panel->setAutoFillBackground(true);
    panel->setToolTip(hint);
    return panel;
}

void SetPanelState(QLabel* panel, const QColor& color, const QString& hint)
{
    QPalette palette = panel->palette();
    palette.setColor(QPalette::Window, color);
    panel->setPalette(palette);
    panel->setToolTip(hint);
}

void SetLinkState(QLabel* panel, bool up)
{
    // Only the colour and tip change; the caption from MakePanel or RefreshStatus stays.
    SetPanelState(panel, LinkStateColor[up], LinkStateText[up]);
}

// The About page's picture: a click opens the broker's web page.
class TClickableImage : public QLabel {
public:
    TClickableImage(QWidget* parent, std::function<void()> onClick) : QLabel(parent), onClick_(std::move(onClick)) {}

protected:
    void mousePressEvent(QMouseEvent* event) override
    {
        // Only the left button acts, and an empty callback does nothing.
        if (event->button() == Qt::LeftButton && onClick_)
            onClick_();
    }

private:
    std::function<void()> onClick_;
};

QPixmap DrawBrokerPicture()
{
    // The size matches the fixed size given to the About picture and the top panel's fixed height.
    QPixmap picture(249, 81);
    picture.fill(QColor(0, 64, 128));
    QPainter painter(&picture);
    painter.setPen(Qt::white);
    QFont font = painter.font();
    font.setPixelSize(38);
    font.setBold(true);
    painter.setFont(font);
    painter.drawText(QRect(0, 4, 249, 48), Qt::AlignCenter, "ZAD");
    font.setPixelSize(12);
    font.setBold(false);
    painter.setFont(font);
    painter.drawText(QRect(0, 52, 249, 22), Qt::AlignCenter, "Brokerage");
    return picture;
}

} // namespace

void TCVOrderServerForm::BuildStatusPanel()
{
    // The grid's rows: the CV links in row 0, the local, order and quote links in row 1, the
    // counters in row 2; column 5 holds the buttons and the two option boxes, and the stretch on
    // column 4 pushes them to the right edge.
    Panel_Top = new QWidget(centralWidget());
    Panel_Top->setObjectName("Panel_Top");
    Panel_Top->setFixedHeight(81);
    auto* grid = new QGridLayout(Panel_Top);
    grid->setContentsMargins(4, 2, 4, 2);
    grid->setHorizontalSpacing(4);
    grid->setVerticalSpacing(2);

    auto rowLabel = [this](const char* text) {
        auto* label = new QLabel(text, Panel_Top);
        label->setMinimumWidth(36);
        return label;
    };
    grid->addWidget(rowLabel("CV"), 0, 0);
    Panel_CVData = MakePanel(Panel_Top, "Panel_CVData", "Quote", kStatusNA);
    Panel_CVOrder = MakePanel(Panel_Top, "Panel_CVOrder", "Order", kStatusNA);
    grid->addWidget(Panel_CVData, 0, 1);
    grid->addWidget(Panel_CVOrder, 0, 2);

    grid->addWidget(rowLabel("ZAD"), 1, 0);
    Panel_MBNav = MakePanel(Panel_Top, "Panel_MBNav", "Local", "Brokerage software not detected");
    Panel_OrderServer = MakePanel(Panel_Top, "Panel_OrderServer", "Order", kStatusNA);
    Panel_QuoteServer = MakePanel(Panel_Top, "Panel_QuoteServer", "Quote", kStatusNA);
    grid->addWidget(Panel_MBNav, 1, 1);
    grid->addWidget(Panel_OrderServer, 1, 2);
    grid->addWidget(Panel_QuoteServer, 1, 3);

    grid->addWidget(rowLabel("Stats"), 2, 0);
    ST_Orders = MakePanel(Panel_Top, "ST_Orders", "N/A", "Orders Received / Processed");
    ST_Positions = MakePanel(Panel_Top, "ST_Positions", "N/A", "Positions");
    grid->addWidget(ST_Orders, 2, 1);
    grid->addWidget(ST_Positions, 2, 2);
    grid->setColumnStretch(4, 1);

    // The Connect button lives on this panel; Disconnect is never shown.
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(Button_Connect);
    buttons->addWidget(Button_Disconnect);
    Button_Disconnect->setVisible(false);
    grid->addLayout(buttons, 0, 5);

    // Captions on the left of the boxes; both checked as the form starts.
    auto makeCheck = [this](const char* name, const char* caption) {
        auto* box = new QCheckBox(caption, Panel_Top);
        box->setObjectName(name);
        box->setLayoutDirection(Qt::RightToLeft);
        // Checked before its toggled signal is connected, so building the panel writes nothing to
        // Settings; SettingsToControls later sets the boxes from the loaded values.
        box->setChecked(true);
        return box;
    };
    CB_AcceptOrders = makeCheck("CB_AcceptOrders", "Accept Orders");
    CB_AutoConnect = makeCheck("CB_AutoConnect", "Auto Connect");
    grid->addWidget(CB_AcceptOrders, 1, 5, Qt::AlignRight);
    grid->addWidget(CB_AutoConnect, 2, 5, Qt::AlignRight);
    // Filling SettingsControls here lets SettingsToControls skip its lookup by name.
    SettingsControls.CB_AcceptOrders = CB_AcceptOrders;
    SettingsControls.CB_AutoConnect = CB_AutoConnect;
    // Programmatic changes count as clicks too (the menu items set the boxes).
    connect(CB_AcceptOrders, &QCheckBox::toggled, this, [this] { CB_AcceptOrdersClick(); });
    connect(CB_AutoConnect, &QCheckBox::toggled, this, [this] { CB_AutoConnectClick(); });

    // Assumes the central widget's layout is a vertical box; index 0 puts the panel above
    // everything else in it.
    static_cast<QVBoxLayout*>(centralWidget()->layout())->insertWidget(0, Panel_Top);

    // About page picture, above the page's closing stretch.
    Image1 = new TClickableImage(TabSheet_About, [this] { Image1Click(); });
    Image1->setObjectName("Image1");
    Image1->setPixmap(DrawBrokerPicture());
    Image1->setFixedSize(249, 81);
    Image1->setCursor(Qt::PointingHandCursor);
    auto* about = static_cast<QVBoxLayout*>(TabSheet_About->layout());
    about->insertWidget(about->count() - 1, Image1);

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName("PopupMenu1");
    auto item = [this](const char* name, const char* caption, void (TCVOrderServerForm::*click)()) {
        QAction* action = PopupMenu1->addAction(caption);
        action->setObjectName(name);
        connect(action, &QAction::triggered, this, [this, click] { (this->*click)(); });
        return action;
    };
    Connect1 = item("Connect1", "Connect", &TCVOrderServerForm::Connect1Click);
    Disconnect1 = item("Disconnect1", "Disconnect", &TCVOrderServerForm::Disconnect1Click);
    Disconnect1->setVisible(false);
    PopupMenu1->addSeparator();
    // Qt flips a checkable item's mark before it reports the click; the mark is put back so the
    // click handler sees it as the menu showed it.
    auto checkItem = [this](const char* name, const char* caption, void (TCVOrderServerForm::*click)()) {
        QAction* action = PopupMenu1->addAction(caption);
        action->setObjectName(name);
        action->setCheckable(true);
        // Example: the menu shows Auto Connect checked; a click makes Qt report false, the mark is
        // set back to true, and AutoConnect1Click then sets the box to false, whose toggled
        // handler stores false in Settings.AutoConnect.
        connect(action, &QAction::triggered, this, [this, action, click](bool checked) {
            action->setChecked(!checked);
            (this->*click)();
        });
        return action;
    };
    AutoConnect1 = checkItem("AutoConnect1", "Auto Connect", &TCVOrderServerForm::AutoConnect1Click);
    AcceptOrders1 = checkItem("AcceptOrders1", "Accept Orders", &TCVOrderServerForm::AcceptOrders1Click);
    PopupMenu1->addSeparator();
    Show1 = item("Show1", "Show", &TCVOrderServerForm::Show1Click);
    Exit1 = item("Exit1", "Exit", &TCVOrderServerForm::Exit1Click);
    // Before each showing PopupMenu1Popup sets the items from the current state, so the marks
    // match Settings even after the boxes changed elsewhere.
    connect(PopupMenu1, &QMenu::aboutToShow, this, [this] { PopupMenu1Popup(); });
}

void TCVOrderServerForm::HookMenus()
{
    SetXPMenuStyle(true);
    HookPopupMenu(XPThemeSupportTool, PopupMenu1);
}

void TCVOrderServerForm::RefreshStatus()
{
    if (!StatusGuard.TryEnter())
        return; // another refresh runs (a login wait pumps messages); this one is dropped
    try {
        // When neither logged in nor a proxy exists, the local panel keeps whatever state and tip
        // it had.
        if (LoggedIn)
            SetLinkState(Panel_MBNav, true);
        else if (ProxyCreated)
            SetLinkState(Panel_MBNav, false);
        SetLinkState(Panel_CVData, Streaming);
        // Zero means no order request has been seen; otherwise the time is shown, so a request at
        // 14:05:09 gives "Order (14:05:09)".
        if (LastRequestTime == 0) {
            Panel_CVOrder->setText("Order");
        } else {
            const dt::TimeParts t = dt::DecodeTime(LastRequestTime);
            char text[32];
            std::snprintf(text, sizeof text, "Order (%02d:%02d:%02d)", t.hour, t.minute, t.second);
            Panel_CVOrder->setText(text);
        }
        SetLinkState(Panel_CVOrder, OrderProcessing);
        int orders;
        {
            // Counts are read under the same locks the grids were given in CreateTables, each held
            // only for the read.
            std::lock_guard lock(OrderLock);
            orders = Orders->Count();
        }
        // Table rows over processed orders: 12 rows with 9 processed shows "12 / 9".
        ST_Orders->setText(QString("%1 / %2").arg(orders).arg(ProcessedCount));
        int positions;
        {
            std::lock_guard lock(PositionsLock);
            positions = Positions->Count();
        }
        ST_Positions->setText(QString::number(positions));
        // The icon's picture and tip follow the login state, with the same text as the panels.
        UpdateTrayIcon(LoggedIn, LinkStateText[LoggedIn]);
        Trace(LoggedIn ? "StatusConnected" : "StatusNotConnected");
    } catch (...) {
        // The panels stay partly updated.
    }
    // Reached after the catch too, so an exception never leaves the guard held.
    StatusGuard.Leave();
}

void TCVOrderServerForm::HandleOrderLink()
{
    SetLinkState(Panel_OrderServer, OrderLinkUp);
    // A broker status event also changes the login state: the panel and the icon follow it at
    // once, not only at the next refresh that some other code asks for.
    RefreshStatus();
}

void TCVOrderServerForm::HandleQuoteLink()
{
    // Only the quote panel changes; unlike HandleOrderLink it does not refresh the rest of the
    // status.
    SetLinkState(Panel_QuoteServer, QuoteLinkUp);
}

void TCVOrderServerForm::PopupMenu1Popup()
{
    // Show is offered only while the window is hidden or minimised and the controller is ready;
    // Connect and Disconnect follow the login state.
    Show1->setEnabled(IsMinimizedToTray() && Ready);
    Connect1->setEnabled(!LoggedIn);
    Disconnect1->setEnabled(LoggedIn);
    // The marks come from Settings at each opening, which the click handlers below rely on when
    // they read them.
    AutoConnect1->setChecked(Settings.AutoConnect);
    AcceptOrders1->setChecked(Settings.AcceptOrders);
}

void TCVOrderServerForm::AutoConnect1Click()
{
    // Sets the box to the opposite of the mark shown; the box's toggled handler then stores the
    // value in Settings.
    CB_AutoConnect->setChecked(!AutoConnect1->isChecked());
}

void TCVOrderServerForm::AcceptOrders1Click()
{
    CB_AcceptOrders->setChecked(!AcceptOrders1->isChecked());
}

void TCVOrderServerForm::Show1Click()
{
    ShowFromTray();
}

void TCVOrderServerForm::Exit1Click()
{
    // Goes through the window's normal close handling rather than ending the program at once.
    close();
}

void TCVOrderServerForm::CB_AcceptOrdersClick()
{
    // Runs on every toggle, including those set by the menu or by SettingsToControls.
    Settings.AcceptOrders = CB_AcceptOrders->isChecked();
}

void TCVOrderServerForm::CB_AutoConnectClick()
{
    Settings.AutoConnect = CB_AutoConnect->isChecked();
}

void TCVOrderServerForm::Image1Click()
{
    // A set OpenAddress callback takes over from the desktop service.
    if (OpenAddress)
        OpenAddress(kBrokerWebPage);
    else
        QDesktopServices::openUrl(QUrl(kBrokerWebPage));
}

void TCVOrderServerForm::contextMenuEvent(QContextMenuEvent* event)
{
    // A right-click on the window shows the same menu as the icon; accepting the event keeps it
    // from reaching the parent.
    PopupMenu1->popup(event->globalPos());
    event->accept();
}
