// The notification icon: its pictures and tip, the mouse messages it reports, and how the window
// is brought back from it. Where the desktop has no notification area the window stays on the
// task bar instead, so it can always be reached.
#include "core/CVOrderServerFormUnit.h"

#include <QApplication>
#include <QCursor>
#include <QFont>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace {

constexpr std::size_t kTipLimit = 63; // the shell's tip field holds 64 characters with the zero

// The letters ZAD above a plug, on the state's colour.
QIcon DrawStateIcon(const QColor& background)
{
    QPixmap pixmap(32, 32);
    pixmap.fill(background);
    QPainter painter(&pixmap);
    painter.setPen(Qt::black);
    QFont font = painter.font();
    font.setPixelSize(11);
    font.setBold(true);
    painter.setFont(font);
    painter.drawText(QRect(0, 1, 32, 13), Qt::AlignCenter, "ZAD");
    // Plug: two prongs, the body, and the cable leaving downwards.
    painter.fillRect(13, 15, 2, 4, Qt::black);
    painter.fillRect(18, 15, 2, 4, Qt::black);
    painter.fillRect(10, 19, 13, 6, Qt::black);
    painter.fillRect(15, 25, 3, 6, Qt::black);
    return QIcon(pixmap);
}

// The program's two icon pictures by name (ready: lime, not ready: yellow).
QIcon LoadIconFromResource(const char* name)
{
    if (std::string_view(name) == "ICON_READY")
        return DrawStateIcon(QColor(0, 255, 0));
    return DrawStateIcon(QColor(255, 255, 0));
}

// The mouse message the shell would report for a Qt activation of the icon.
platform::LPARAM MouseMessageOf(QSystemTrayIcon::ActivationReason reason)
{
    switch (reason) {
    case QSystemTrayIcon::Context: return WM_RBUTTONDOWN;
    case QSystemTrayIcon::DoubleClick: return WM_LBUTTONDBLCLK;
    case QSystemTrayIcon::Trigger: return WM_LBUTTONDOWN;
    case QSystemTrayIcon::MiddleClick: return WM_MBUTTONDOWN;
    default: return 0;
    }
}

} // namespace

void TCVOrderServerForm::AddTrayIcon()
{
    trayTip_ = ApplicationTitle;
    trayReady_ = false;
    trayIconAdded_ = true;
    minimizeToTray_ = QSystemTrayIcon::isSystemTrayAvailable();
    if (!minimizeToTray_ || trayIcon_)
        return;
    trayIcon_ = new QSystemTrayIcon(LoadIconFromResource("ICON_NOTREADY"), this);
    trayIcon_->setToolTip(QString::fromStdString(trayTip_));
    // The icon reports its mouse messages to the window, as the shell does; the menu is opened by
    // the window's own handler, not by the icon.
    connect(trayIcon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (platform::LPARAM mouse = MouseMessageOf(reason))
            platform::PostMessage(Handle(), WM_SRV_TRAYICON, 0, mouse);
    });
    trayIcon_->show();
}

void TCVOrderServerForm::UpdateTrayIcon(bool Ready, const std::string& Text)
{
    std::string tip = std::string(ApplicationTitle) + " - " + Text;
    if (tip.size() > kTipLimit)
        tip.resize(kTipLimit);
    trayTip_ = tip;
    trayReady_ = Ready;
    // A removed icon only changes its picture and tip; it is not shown again.
    if (trayIcon_) {
        trayIcon_->setIcon(LoadIconFromResource(Ready ? "ICON_READY" : "ICON_NOTREADY"));
        trayIcon_->setToolTip(QString::fromStdString(trayTip_));
    }
}

void TCVOrderServerForm::RemoveTrayIcon()
{
    if (trayIcon_)
        trayIcon_->hide();
    trayIconAdded_ = false;
    // Without the icon a minimised window must keep its task-bar entry.
    minimizeToTray_ = false;
}

bool TCVOrderServerForm::TrayIconVisible() const
{
    return trayIcon_ && trayIcon_->isVisible();
}

bool TCVOrderServerForm::IsMinimizedToTray() const
{
    return !isVisible() || isMinimized();
}

void TCVOrderServerForm::HandleTrayIcon(platform::LPARAM MouseMessage)
{
    if (MouseMessage == WM_RBUTTONDOWN)
        platform::PostMessage(Handle(), WM_SRV_TRAYMENU, 0, 0);
    else if (MouseMessage == WM_LBUTTONDBLCLK)
        ShowFromTray();
}

void TCVOrderServerForm::HandleTrayMenu()
{
    QPoint at;
    if (CursorPosition) {
        if (!CursorPosition(at))
            return;
    } else {
        at = QCursor::pos();
    }
    if (isVisible() && QGuiApplication::platformName() != QLatin1String("offscreen"))
        activateWindow();
    PopupMenu1->popup(at);
}

void TCVOrderServerForm::ShowFromTray()
{
    // A window hidden behind the icon was never put into the minimised state (see FormCreate):
    // leaving that state on a hidden X window maps it while its hints still ask for an icon, and
    // the window manager then minimises it again at once.
    if (isMinimized())
        setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    show();
    // The offscreen platform (tests, no display) has no stacking order to change.
    if (QGuiApplication::platformName() != QLatin1String("offscreen")) {
        raise();
        activateWindow();
    }
}

void TCVOrderServerForm::AppMinimize()
{
    if (minimizeToTray_)
        hide();
}
