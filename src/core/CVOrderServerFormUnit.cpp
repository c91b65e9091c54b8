#include "core/CVOrderServerFormUnit.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFont>
#include <QGuiApplication>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QMoveEvent>
#include <QResizeEvent>
#include <QShowEvent>
#include <QTabWidget>
#include <QVBoxLayout>

#include "core/LogGridUnit.h"
#include "host/DataStreamUnit.h"
#include "platform/ComLifetime.h"
#include "support/WindowSizeAdjusterUnit.h"

TCVOrderServerForm* CVOrderServerForm = nullptr;

namespace {

QWidget* AddPage(QTabWidget* pages, const char* objectName, const char* caption)
{
    auto* page = new QWidget;
    page->setObjectName(objectName);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(4, 4, 4, 4);
    pages->addTab(page, caption);
    return page;
}

} // namespace

TCVOrderServerForm::TCVOrderServerForm(std::function<void(TCVOrderServerForm&)> afterSettingsLoaded)
    : afterSettingsLoaded_(std::move(afterSettingsLoaded))
{
    setObjectName("CVOrderServerForm");
    setWindowTitle("Corvalent Order Server (ZAD)");
    // Verdana where it is installed, else the desktop's nearest sans-serif face.
    QFont font(QStringLiteral("Verdana"), 8);
    font.setStyleHint(QFont::SansSerif);
    setFont(font);
    BuildPages();
    FormCreate();
}

TCVOrderServerForm::~TCVOrderServerForm()
{
    {
        std::unique_lock gate(SubscribedGate->Lock);
        SubscribedGate->Form = nullptr;
    }
    FormDestroy();
}

void TCVOrderServerForm::BuildPages()
{
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(2, 2, 2, 2);
    PageControl1 = new QTabWidget(central);
    PageControl1->setObjectName("PageControl1");
    layout->addWidget(PageControl1);
    setCentralWidget(central);

    TabSheet_Login = AddPage(PageControl1, "TabSheet_Login", "Login");
    TabSheet_Settings = AddPage(PageControl1, "TabSheet_Settings", "Settings");
    BuildSettingsPages();
    BuildBrokerButtons();
    TabSheet_Orders = AddPage(PageControl1, "TabSheet_Orders", "Orders");
    TabSheet_Positions = AddPage(PageControl1, "TabSheet_Positions", "Positions");
    TabSheet_Log = AddPage(PageControl1, "TabSheet_Log", "Log");
    TabSheet_About = AddPage(PageControl1, "TabSheet_About", "About");

    // Log page: one column without heading, rows fetched on demand.
    logModel_ = new TLogModel(
        [this](std::uint64_t line) -> std::optional<std::string> {
            std::lock_guard lock(LogLock);
            if (line < LogFirst || line - LogFirst >= Log.size())
                return std::nullopt;
            return Log[static_cast<std::size_t>(line - LogFirst)];
        },
        this);
    Memo_Log = new QListView(TabSheet_Log);
    Memo_Log->setObjectName("Memo_Log");
    Memo_Log->setModel(logModel_);
    Memo_Log->setUniformItemSizes(true);
    Memo_Log->setEditTriggers(QAbstractItemView::NoEditTriggers);
    Memo_Log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    TabSheet_Log->layout()->addWidget(Memo_Log);

    // About page.
    auto* name = new QLabel("Corvalent Order Server for ZAD", TabSheet_About);
    name->setObjectName("Label_ProductName");
    QFont big = name->font();
    big.setPointSize(big.pointSize() + 4);
    big.setBold(true);
    name->setFont(big);
    Label_Version = new QLabel(TabSheet_About);
    Label_Version->setObjectName("Label_Version");
    Label_ReleaseDate = new QLabel(TabSheet_About);
    Label_ReleaseDate->setObjectName("Label_ReleaseDate");
    auto* about = static_cast<QVBoxLayout*>(TabSheet_About->layout());
    about->addWidget(name);
    about->addWidget(Label_Version);
    about->addWidget(Label_ReleaseDate);
    about->addStretch(1);
    BuildStatusPanel();
}

void TCVOrderServerForm::FormCreate()
{
    // 1. Exceptions that reach the message loop come here.
    platform::SetExceptionHandler([this](std::exception_ptr error) { AppException(error); });
    // 2. The title is ApplicationTitle from here on (the tray tip and the close question use it).
    // It is not made Qt's application display name: on X11 Qt appends that to every window
    // caption, and the window's caption must stay exactly its own.
    // 3.
    Closing = false;
    Ready = false;
    // 4. The form's minimum size, then the correction for this screen. Both are outer sizes; until
    // the window is framed, client and outer size are the same (see FitOuterSize).
    setMinimumSize(517, 351);
    resize(517, 351);
    AdjustFormSize(this, true);
    outerSize_ = size();
    outerMinimumSize_ = minimumSize();
    frameMargins_ = QMargins();
    outerSizeFitted_ = false;
    // 5. About page.
    Label_Version->setText("Version 2.00");
    Label_ReleaseDate->setText("Release Date Aug 20, 2012");
    // 6. Initial values.
    FirstShow = true;
    LoggedIn = false;
    ProcessedCount = 0;
    LastRequestTime = 0;
    UpdatingControls = false;
    CreateTables();
    AccountName.clear();
    {
        std::lock_guard lock(LogLock);
        Log.clear();
    }
    OrderProcessing = false;
    Streaming = false;
    HistoryLastActivity = 0;
    MaxTickDays = 4;
    MaxMinuteDays = 90;
    MaxDailyDays = 732;
    Settings = TOrderServerSettings{};
    QuoteLinkUp = false;
    OrderLinkUp = false;
    ThirdLinkUp = false;
    // 7. Settings.
    FillApiList();
    LoadSettings();
    SettingsToControls();
    if (afterSettingsLoaded_)
        afterSettingsLoaded_(*this);
    // 8.
    LoadFutureRoots();
    // 9. Minimising hides the window when the notification icon can bring it back.
    AddTrayIcon();
    // 10.
    HookMenus();
    // 11. Catches and logs its own failures.
    CreateBrokerProxy();
    // 12.
    PageControl1->setCurrentWidget(TabSheet_Settings);
    Handle();
    // Created minimised. Behind a notification icon the window simply stays hidden: putting a
    // never-shown X window into the minimised state makes its first show come up minimised.
    if (!minimizeToTray_)
        setWindowState(windowState() | Qt::WindowMinimized);
    // 13. Automatic login.
    if (std::uint32_t msg = InitialLoginMessage(Settings))
        QueuePost(msg, 0, SrvRetryMode, 0);
    // 14, 15. The ready gate opens a second after start; the history timer job (see FormQueue.cpp).
    QueuePost(WM_SRV_STARTUP, 0, SrvRetryMode, 1000);
    AddHistoryTimerJob();
}

std::uint32_t TCVOrderServerForm::InitialLoginMessage(const TOrderServerSettings& settings)
{
    if (!settings.AutoConnect)
        return 0;
    return settings.SelectedProfileComplete() ? WM_SRV_CONNECT : WM_SRV_SHOWLOGIN;
}

void TCVOrderServerForm::WndProc(platform::Message& message)
{
    switch (message.Msg) {
    case WM_SRV_TRAYICON: HandleTrayIcon(message.LParam); break;
    case WM_SRV_REFRESHORDERS: RefreshOrders(); break;
    case WM_SRV_REFRESHPOSITIONS: RefreshPositions(); break;
    case WM_SRV_CONNECT: TryConnect(); break;
    case WM_SRV_TRAYMENU: HandleTrayMenu(); break;
    case WM_SRV_PROCESSACTIONS: ProcessActions(); break;
    case WM_SRV_REFRESHLOG: RefreshLog(); break;
    case WM_SRV_REFRESHSTATUS: RefreshStatus(); break;
    case WM_SRV_STREAMSTARTED: QueueStreamMarker(); break;
    case WM_SRV_STARTUP: HandleStartup(); break;
    case WM_SRV_HISTORYTIMER:
        HistoryTimer();
        SendWaitingRecords();
        FlushRefusedRecords();
        break;
    case WM_SRV_SHOWLOGIN: HandleShowLogin(); break;
    case WM_SRV_ACCOUNTINFO: ReportAccountInfo(); break;
    case WM_SRV_ACCOUNTLIST: ReportAccountList(); break;
    case WM_SRV_ORDERSTATUS:
        ReportOrderStatus(static_cast<int>(message.WParam), static_cast<int>(message.LParam) - 1);
        break;
    case WM_SRV_POSITIONINFO: ReportPositionInfo(message.WParam); break;
    case WM_SRV_HISTORYDISPATCH: DispatchHistory(); break;
    case WM_SRV_HEARTBEAT: ReportHeartBeats(); break;
    case WM_SRV_ORDERLINK: HandleOrderLink(); break;
    case WM_SRV_QUOTELINK: HandleQuoteLink(); break;
    case WM_SRV_GETALLORDERS: RequestAllOrders(); break;
    default: break;
    }
}

void TCVOrderServerForm::HandleStartup()
{
    StartReferenceTime();
    Ready = true;
    if (OnReady)
        OnReady();
}

void TCVOrderServerForm::HandleShowLogin()
{
    ShowFromTray();
    PageControl1->setCurrentWidget(TabSheet_Login);
}

void TCVOrderServerForm::FormShow()
{
    if (!FirstShow)
        return;
    FirstShow = false;
    PageControl1->setCurrentWidget(TabSheet_Settings);
    TabSheet_Settings->setFocus();
    platform::PostMessage(Handle(), WM_SRV_REFRESHORDERS, 0, 0);
    platform::PostMessage(Handle(), WM_SRV_REFRESHPOSITIONS, 0, 0);
}

void TCVOrderServerForm::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    FitOuterSize();
    Trace("Shown");
    FormShow();
}

void TCVOrderServerForm::moveEvent(QMoveEvent* event)
{
    QMainWindow::moveEvent(event);
    FitOuterSize();
}

void TCVOrderServerForm::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    FitOuterSize();
}

void TCVOrderServerForm::FitOuterSize()
{
    // The frame is known only once the window manager has framed a shown window; Qt reports it
    // with the next move or resize. Without a window manager there is none, and the offscreen
    // platform's margins frame nothing: there client and outer size stay the same.
    if (!isVisible() || QGuiApplication::platformName() == QLatin1String("offscreen"))
        return;
    const QRect frame = frameGeometry(), client = geometry();
    const QMargins margins(client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
                           frame.bottom() - client.bottom());
    if (margins.isNull() || margins == frameMargins_)
        return;
    frameMargins_ = margins;
    // The caption correction of AdjustFormSize, which could not see the frame at creation: a
    // caption or border thicker than the design's grows the window so the client area keeps its
    // designed size.
    const TCaptionFix fix = wsa::CaptionCorrection(client.left(), client.top(), frame.left(), frame.top(),
                                                   TFormBorderStyle::Sizeable);
    const QSize grow(fix.ExtraWidth, fix.ExtraHeight);
    const QSize extra(margins.left() + margins.right(), margins.top() + margins.bottom());
    setMinimumSize((outerMinimumSize_ + grow - extra).expandedTo(QSize(0, 0)));
    if (!outerSizeFitted_) {
        // Only the first time: later the size is the user's.
        outerSizeFitted_ = true;
        resize((outerSize_ + grow - extra).expandedTo(minimumSize()));
    }
}

void TCVOrderServerForm::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized) && isVisible())
        AppMinimize();
}

void TCVOrderServerForm::Trace(const char* step)
{
    if (LifecycleTrace)
        LifecycleTrace(step);
}

void TCVOrderServerForm::closeEvent(QCloseEvent* event)
{
    bool canClose = true;
    FormClose(canClose);
    if (!canClose) {
        event->ignore();
        return;
    }
    event->accept();
    // The controller is the main window: its close ends the program. exit() rather than quit(),
    // which would try to close the windows once more.
    Trace("LoopEnded");
    QCoreApplication::exit(0);
}

void TCVOrderServerForm::FormClose(bool& CanClose)
{
    if (!Closing) {
        Trace("Question");
        bool yes;
        if (ConfirmClose) {
            yes = ConfirmClose();
        } else {
            yes = QMessageBox::question(this, ApplicationTitle, CloseQuestionText, QMessageBox::Yes | QMessageBox::No,
                                        QMessageBox::No) == QMessageBox::Yes;
        }
        if (!yes) {
            CanClose = false;
            return;
        }
        Closing = true;
    }
    // Nothing queued may reach the controller once the settings are written.
    StopBackgroundWork();
    Trace("ControlsToSettings");
    ControlsToSettings();
    Trace("SaveSettings");
    SaveSettings();
    // Objects the host still holds do not keep the program alive after the user's Yes.
    platform::ResetComObjectCount();
    Trace("ComObjectsReset");
}

void TCVOrderServerForm::FormDestroy()
{
    platform::SetExceptionHandler(nullptr);
    DestroyHandle();
    if (CVOrderServerForm == this)
        CVOrderServerForm = nullptr;
}

void TCVOrderServerForm::AppException(std::exception_ptr error)
{
    // Nothing is shown and the program goes on, without its notification icon for the rest of the
    // run (refreshes change the icon but never add it again). A second start still brings the
    // window forward.
    RemoveTrayIcon();
    // The message goes to the log, so the Log page tells what went wrong.
    std::string text = platform::ExceptionMessage(error);
    AddLogLine(text.empty() ? std::string("Unhandled exception") : text);
}
