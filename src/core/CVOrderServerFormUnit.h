#pragma once
// The controller window: the program's one window, which holds all business state and handles the
// controller messages through which nearly all of its work is scheduled. Its operations are
// defined in the source files of the subsystems they belong to.
#include <QMainWindow>

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/CVOrderServerDBUnit.h"
#include "core/ControllerMessages.h"
#include "core/OrderIntake.h"
#include "core/SettingsTypes.h"
#include "platform/DateTime.h"
#include "platform/Messages.h"
#include "platform/Variant.h"
#include "support/ThreadSupportUnit.h"

class QLabel;
class QPushButton;
class QListView;
class QSystemTrayIcon;
class QTabWidget;
class QVBoxLayout;
class QWidget;
class TLogModel;
class TCVOrderServerDB;
class TCVOrderServerPositionDB;
class TOrdersGrid;
class TPositionsGrid;

// The program's title (single-instance search, tray tip, close question).
inline constexpr const char* ApplicationTitle = "RoravIdirar (ZAD)";
// The question asked before the window closes.
inline constexpr const char* CloseQuestionText = "Are you sure you want to close RoravIdirar (ZAD)?";

class TCVOrderServerForm : public QMainWindow, public platform::WindowTarget {
    Q_OBJECT
public:
    // Runs FormCreate. afterSettingsLoaded, when given, runs right after the settings were loaded
    // and copied to the controls (tests use it to set up a profile).
    explicit TCVOrderServerForm(std::function<void(TCVOrderServerForm&)> afterSettingsLoaded = {});
    ~TCVOrderServerForm() override;

    void WndProc(platform::Message& message) override;

    // ---- Lifecycle -------------------------------------------------------------------------------
    void FormCreate();
    void FormShow();
    // CanClose is the framework's close permission; false cancels the close.
    void FormClose(bool& CanClose);
    void FormDestroy();
    void AppException(std::exception_ptr error);
    TDateTime ReferenceTime();
    void StartReferenceTime();
    void HandleStartup();
    void HandleShowLogin();
    // The first message of FormCreate's automatic login, or 0 for none.
    static std::uint32_t InitialLoginMessage(const TOrderServerSettings& settings);

    bool Closing = false;
    bool FirstShow = true;
    std::atomic<bool> Ready{false};
    bool UpdatingControls = false;

    // Asked on every close attempt until it answers true; empty shows a Yes/No dialog.
    std::function<bool()> ConfirmClose;
    // Receives the name of each shutdown step as it runs (tests observe the order).
    std::function<void(const char*)> LifecycleTrace;

    // ---- Notification icon and window reachability -------------------------------------------------
    void AddTrayIcon();
    void RemoveTrayIcon();
    void ShowFromTray();
    void AppMinimize();
    bool TrayIconVisible() const;

    // ---- Log ---------------------------------------------------------------------------------------
    void AddLogLine(const std::string& text);
    void HandleError(const std::string& text);
    void RefreshLog();
    // A copy of the log (any thread).
    std::vector<std::string> LogLines();

    std::vector<std::string> Log;
    std::recursive_mutex LogLock;

    // ---- Settings (file, profiles, pages) ------------------------------------------------------------
    TOrderServerSettings Settings;
    // The settings file found at start could not be read: it is kept aside before it is replaced.
    bool SettingsFileUnreadable = false;
    void FillApiList();
    void LoadSettings();
    void SettingsToControls();
    void ControlsToSettings();
    void SaveSettings();
    std::string SettingsFileName();
    void EnableProfileControls();
    void RB_Login_RealClick();
    void RB_Login_SimulationClick();
    void RB_Login_DeveloperClick();
    // The Login and Settings pages' controls; built into TabSheet_Login and TabSheet_Settings.
    TSettingsControls SettingsControls;
    void BuildSettingsPages();

    // ---- Orders and positions ------------------------------------------------------------------------
    void CreateTables();
    std::shared_ptr<TCVOrderServerDB> Orders;
    std::shared_ptr<TCVOrderServerPositionDB> Positions;
    std::recursive_mutex OrderLock;
    std::recursive_mutex PositionsLock;
    std::recursive_mutex ExternalOrdersLock;
    std::recursive_mutex ActionQueueLock;
    int ProcessedCount = 0;
    std::string AccountName;
    // WM_SRV_REFRESHORDERS / WM_SRV_REFRESHPOSITIONS: the grids take the tables' counts and
    // fetch their cells again, keeping the current row.
    void RefreshOrders();
    void RefreshPositions();
    TOrdersGrid* Grid_Name = nullptr;
    TPositionsGrid* Grid_Positions = nullptr;
    void ProcessActions();
    void ReportOrderStatus(int HostOrderId);
    void ReportPositionInfo(platform::WPARAM Position);
    void ReportAccountInfo();
    void ReportAccountList();
    void RequestAllOrders();

    // ---- Order intake, action queue and order tracking -------------------------------------------------
    std::deque<std::unique_ptr<TkvActionQueueItem>> ActionQueue;        // under ActionQueueLock
    std::vector<std::unique_ptr<TCVOrderServerItem>> ExternalOrders;   // under ExternalOrdersLock
    // Orders whose cancel waits for the broker's order id (under OrderLock).
    std::unordered_set<TCVOrderServerItem*> PendingCancels;
    void NewOrder(const platform::Variant& Symbol, const platform::Variant& SymExp, std::int32_t SymType,
                  const platform::Variant& SymExch, std::int32_t OrderType, std::int32_t OrderTimeFrame,
                  std::int32_t OrderModifier, std::int32_t OrderSize, double OrderPrice, std::int32_t OrderRefId,
                  const platform::Variant& AnAccount);
    void CancelOrder(std::int32_t OrderRefId);
    void UpdateLastRequestTime();
    bool HasQueuedActions();
    void SendNewOrder(const TkvActionQueueItem& Action);
    void SendCancelOrder(const TkvActionQueueItem& Action);
    void RejectOrder(TCVOrderServerItem& Item);
    void HandleOrderIDAssigned(std::int32_t OldOrderID, std::int32_t NewOrderID);
    void HandleOrderStatusUpdate(std::int32_t OrderID, const std::string& Account, const std::string& AOrderSymbol,
                                 std::int32_t AOrderType, std::int32_t AOrderMod, std::int32_t AOrderSize,
                                 double AOrderPrice, std::int32_t AOrderTIF, std::int32_t Status,
                                 std::int32_t FilledSize, double AvgFilledPrice);
    bool GetOrderStatus(std::int32_t OrderRefId, std::int32_t& Status, std::int32_t& FillSize, double& FillPrice);
    // ForReport: the state for host news, which AcceptOrders does not hide.
    bool GetOrderStatusCore(std::int32_t OrderRefId, std::int32_t& Status, std::int32_t& FillSize,
                            double& FillPrice, bool ForReport = false);
    bool GetOrderDetails(std::int32_t OrderRefId, std::int32_t NewRefId, platform::Variant& Account,
                         platform::Variant& Sym, platform::Variant& SymExp, platform::Variant& SymExch,
                         std::int32_t& SymType, std::int32_t& OrderType, std::int32_t& OrderMod,
                         std::int32_t& TimeFrame, std::int32_t& OrderSize, double& OrderPrice, std::int32_t& Status,
                         std::int32_t& FillSize, double& FillPrice);
    void StartOrderProcessing();
    void StopOrderProcessing();
    void CreateHostCallback();
    // The host callback object (empty until StartOrderProcessing).
    platform::Variant HostCallback;
    void QueueOrderMessage(std::uint32_t Msg, platform::WPARAM WParam, int RetryMode, int DelayMs);
    void QueueCancelAction(std::int32_t OrderRefId, TCVOrderServerItem* Item, int Position);
    void PostRefreshOrders();
    // The broker proxy object (empty until it is created).
    platform::Variant BrokerProxy;

    // ---- Host link -----------------------------------------------------------------------------------
    bool OrderProcessing = false;
    TDateTime LastRequestTime = 0;
    void ReportHeartBeat(int CallerId);

    // ---- Operations behind the automation interface IOrderServer (the rest) ------------------------
    bool GetConnected();
    bool GetPositionSize(const platform::Variant& ASymbol, const platform::Variant& SymExp, std::int32_t SymType,
                         const platform::Variant& SymExch, std::int32_t& PosSize);
    bool GetPositionInfo(const platform::Variant& ASymbol, const platform::Variant& SymExp, std::int32_t SymType,
                         const platform::Variant& SymExch, std::int32_t& PosSize, double& PosCost);
    bool GetAllPositionSpec(platform::Variant& AccountList, platform::Variant& SymbolList,
                            platform::Variant& SymExpList, platform::Variant& SymTypeList,
                            platform::Variant& SymExchList, platform::Variant& PosSizeList,
                            platform::Variant& PosCostList);
    bool GetAccountInfo(platform::Variant& AccountInfo);
    void AddSymbol(const platform::Variant& Symbol);
    void DeleteSymbol(const platform::Variant& Symbol);
    void StopStreaming();
    void StartStreaming();
    void Symbol2LCSymbolEx(const platform::Variant& ASymbol, double& APriceFactor, std::string& Value);
    void AddDepthSymbol(const platform::Variant& ASymbol);
    void DeleteDepthSymbol(const platform::Variant& ASymbol);
    void RequestHistory(const std::string& ASymbol, std::int32_t AType, TDateTime ADate, std::int32_t ATag);
    void CancelRequest(std::int32_t ATag);
    void HeartBeat(std::int32_t CallerID);

    // ---- Broker link ---------------------------------------------------------------------------------
    bool LoggedIn = false;
    bool ProxyCreated = false;
    bool QuoteLinkUp = false;
    bool OrderLinkUp = false;
    bool ThirdLinkUp = false;
    TkvTryCriticalSection ConnectGuard;
    void CreateBrokerProxy();
    void TryConnect();
    void ConnectBroker();
    void DisconnectBroker();
    void HandleStatusUpdate(std::int32_t StatusCode);
    // The Connect and Disconnect buttons of the Login page (which one shows is the status display's).
    void BuildBrokerButtons();
    QPushButton* Button_Connect = nullptr;
    QPushButton* Button_Disconnect = nullptr;
    void Button_ConnectClick();
    void Connect1Click();
    void Button_DisconnectClick();
    void Disconnect1Click();
    // The login wait's clock; empty means the system's tick count (tests set their own).
    std::function<std::uint64_t()> BrokerClock;
    std::uint64_t BrokerTicks();

    // ---- Broker events of market data, history and positions ------------------------------------------
    void HandlePriceUpdate(const std::string& Symbol, double AskPrice, std::int32_t AskSize, double BidPrice,
                           std::int32_t BidSize, double LastDateTime, double LastPrice, std::int32_t LastSize,
                           double OpenPrice, double HighPrice, double LowPrice, std::int32_t TotalVol,
                           std::int32_t OpenInt, double Settlement);
    void HandleSpecUpdate(const std::string& Symbol, double ContractSize, std::int32_t ExpMonth, std::int32_t ExpYear,
                          std::int32_t PriceMultiplier, double TickSize, const std::string& Exchange,
                          const std::string& Name);
    void HandleTickUpdate(const std::string& Symbol, double AskPrice, std::int32_t AskSize, double BidPrice,
                          std::int32_t BidSize, double LastDateTime, double LastPrice, std::int32_t LastSize,
                          std::int32_t TotalVol);
    void HandleDepthUpdate(const std::string& Symbol, const platform::Variant& AskPrices,
                           const platform::Variant& AskSizes, const platform::Variant& BidPrices,
                           const platform::Variant& BidSizes);
    void HandleDailyDataUpdate(const std::string& Symbol, const platform::Variant& Dates,
                               const platform::Variant& OpenPrices, const platform::Variant& HighPrices,
                               const platform::Variant& LowPrices, const platform::Variant& ClosePrices,
                               const platform::Variant& Volumes, const platform::Variant& OpenInts, std::int32_t NumRec);
    void HandleMinuteDataUpdate(const std::string& Symbol, const platform::Variant& Dates,
                                const platform::Variant& OpenPrices, const platform::Variant& HighPrices,
                                const platform::Variant& LowPrices, const platform::Variant& ClosePrices,
                                const platform::Variant& Volumes, std::int32_t NumRec);
    void HandleTickDataUpdate(const std::string& Symbol, const platform::Variant& Dates, const platform::Variant& Prices,
                              const platform::Variant& Volumes, const platform::Variant& Types, std::int32_t NumRec);
    void HandlePositionStatusUpdate(const std::string& Account, const std::string& Symbol, double PosCost,
                                    std::int32_t PosSize);
    void HandleStreamUpdate(const std::string& Symbol, double ADateTime, double APrice, std::int32_t ASize,
                            std::int32_t AType);

    // ---- Status display, icon messages and menus -----------------------------------------------------
    void HookMenus();
    void RefreshStatus();
    void HandleTrayIcon(platform::LPARAM MouseMessage);
    void HandleTrayMenu();
    void HandleOrderLink();
    void HandleQuoteLink();

    // ---- Symbol mapping, market data and history -----------------------------------------------------
    void LoadFutureRoots();
    std::recursive_mutex RealTimeLock;
    bool Streaming = false;
    void QueueStreamMarker();
    std::recursive_mutex HistoryQueueLock;
    TDateTime HistoryLastActivity = 0;
    int MaxTickDays = 4;
    int MaxMinuteDays = 90;
    int MaxDailyDays = 732;
    void HistoryTimer();
    void DispatchHistory();

    // ---- Pages -------------------------------------------------------------------------------------
    // Each page has a vertical layout for its content; the subsystems fill their own pages.
    QTabWidget* PageControl1 = nullptr;
    QWidget* TabSheet_Login = nullptr;
    QWidget* TabSheet_Settings = nullptr;
    QWidget* TabSheet_Orders = nullptr;
    QWidget* TabSheet_Positions = nullptr;
    QWidget* TabSheet_Log = nullptr;
    QWidget* TabSheet_About = nullptr;
    QListView* Memo_Log = nullptr;
    QLabel* Label_Version = nullptr;
    QLabel* Label_ReleaseDate = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void BuildPages();
    // Queues a controller message through the event queue.
    void QueuePost(std::uint32_t msg, platform::WPARAM wParam, int retryMode, int delayMs);
    // FormCreate step 15: the scheduler job that posts WM_SRV_HISTORYTIMER.
    void AddHistoryTimerJob();
    // FormClose: the scheduler stops firing and the event queue stops delivering.
    void StopBackgroundWork();
    void Trace(const char* step);

    std::function<void(TCVOrderServerForm&)> afterSettingsLoaded_;
    TLogModel* logModel_ = nullptr;
    QSystemTrayIcon* trayIcon_ = nullptr;
    bool minimizeToTray_ = false;
};

// The one controller; null before it is created and after it is gone.
extern TCVOrderServerForm* CVOrderServerForm;

// Appends a line to the controller's log (main thread). Without a controller the line goes to stderr.
void AddLogLine(const std::string& text);
