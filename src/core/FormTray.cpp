// The notification icon and how the window is brought back from it. Where the desktop has no
// notification area the window stays on the task bar instead, so it can always be reached.
#include "core/CVOrderServerFormUnit.h"

#include <QApplication>
#include <QGuiApplication>
#include <QFont>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace {

QIcon MakeStateIcon(const QColor& background)
{
    QPixmap pixmap(32, 32);
    pixmap.fill(background);
    QPainter painter(&pixmap);
    painter.setPen(Qt::black);
    QFont font = painter.font();
    font.setPixelSize(11);
    font.setBold(true);
    painter.setFont(font);
    painter.drawText(QRect(0, 2, 32, 14), Qt::AlignCenter, "ZAD");
    painter.drawRect(12, 18, 8, 8);
    painter.drawLine(14, 26, 14, 30);
    painter.drawLine(18, 26, 18, 30);
    return QIcon(pixmap);
}

} // namespace

void TCVOrderServerForm::AddTrayIcon()
{
    minimizeToTray_ = QSystemTrayIcon::isSystemTrayAvailable();
    if (!minimizeToTray_ || trayIcon_)
        return;
    trayIcon_ = new QSystemTrayIcon(MakeStateIcon(QColor(255, 255, 0)), this);
    trayIcon_->setToolTip(ApplicationTitle);
    connect(trayIcon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::DoubleClick)
            ShowFromTray();
    });
    trayIcon_->show();
}

void TCVOrderServerForm::RemoveTrayIcon()
{
    if (trayIcon_)
        trayIcon_->hide();
    // Without the icon a minimised window must keep its task-bar entry.
    minimizeToTray_ = false;
}

bool TCVOrderServerForm::TrayIconVisible() const
{
    return trayIcon_ && trayIcon_->isVisible();
}

void TCVOrderServerForm::ShowFromTray()
{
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
