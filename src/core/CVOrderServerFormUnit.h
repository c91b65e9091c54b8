#pragma once
// The controller window: the program's one window, which holds all business state and handles the
// controller messages through which nearly all of its work is scheduled. Its operations are
// defined in the source files of the subsystems they belong to.
#include <QMainWindow>
#include <QMargins>

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <initializer_list>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/CVOrderServerDBUnit.h"
#include "core/ControllerMessages.h"
#include "core/OrderIntake.h"
#include "core/SettingsTypes.h"
#include "marketdata/HistoryRequests.h"
#include "marketdata/SymbolKey.h"
#include "platform/DateTime.h"
#include "platform/Messages.h"
#include "platform/Variant.h"
#include "support/ThreadSupportUnit.h"

class QAction;
class QCheckBox;
class QLabel;
class QMenu;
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
class TDataStreamJob;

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
    // Runs once the controller is ready (the start-up message): the program serves its automation
    // class only from then on, so a host's first call finds the calls it gates open.
    std::function<void()> OnReady;

    // ---- Notification icon and window reachability -------------------------------------------------
    void AddTrayIcon();
    void RemoveTrayIcon();
    void ShowFromTray();
    void AppMinimize();
    bool TrayIconVisible() const;
    // Whether the icon is in the notification area as far as the program is concerned: added by
    // FormCreate and not removed since (also where the desktop has no area to show it in).
    bool TrayIconAdded() const { return trayIconAdded_; }

    // ---- Log ---------------------------------------------------------------------------------------
    void AddLogLine(const std::string& text);
    // Lines that belong together (a failure and its reason): no other thread's line comes between.
    void AddLogLines(std::initializer_list<std::string> texts);
    void HandleError(const std::string& text);
    void RefreshLog();
    // A copy of the log (any thread).
    std::vector<std::string> LogLines();

    // The newest kLogLines lines; LogFirst is the number of the oldest kept (lines dropped so far).
    static constexpr std::size_t kLogLines = 10000;
    std::deque<std::string> Log;
    std::uint64_t LogFirst = 0;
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
    // Position: the table position of the record whose state the news carries (-1: the first
    // record under the host id).
    void ReportOrderStatus(int HostOrderId, int Position = -1);
    void ReportPositionInfo(platform::WPARAM Position);
    void ReportAccountInfo();
    void ReportAccountList();
    void RequestAllOrders();

    // ---- Order intake, action queue and order tracking -------------------------------------------------
    std::deque<std::unique_ptr<TkvActionQueueItem>> ActionQueue;        // under ActionQueueLock
    // Under ExternalOrdersLock; added and removed only through AddExternalOrder and
    // TakeExternalOrder, which keep ExternalIndex in step.
    // A linked list so that a record taken out of the middle costs no shifting of the rest.
    std::list<std::unique_ptr<TCVOrderServerItem>> ExternalOrders;
    // BrokerOrderId text -> the records of ExternalOrders carrying it, in list order.
    std::unordered_map<std::string, std::deque<std::list<std::unique_ptr<TCVOrderServerItem>>::iterator>> ExternalIndex;
    // The first external record with that broker id, or nullptr (lock held by the caller).
    TCVOrderServerItem* FindExternalOrder(const std::string& BrokerOrderId);
    void AddExternalOrder(std::unique_ptr<TCVOrderServerItem> Record);
    // Removes the first external record with that broker id from the list; nullptr when none.
    std::unique_ptr<TCVOrderServerItem> TakeExternalOrder(const std::string& BrokerOrderId);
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
    void RejectOrder(TCVOrderServerItem& Item, int Position = -1);
    void HandleOrderIDAssigned(std::int32_t OldOrderID, std::int32_t NewOrderID);
    void HandleOrderStatusUpdate(std::int32_t OrderID, const std::string& Account, const std::string& AOrderSymbol,
                                 std::int32_t AOrderType, std::int32_t AOrderMod, std::int32_t AOrderSize,
                                 double AOrderPrice, std::int32_t AOrderTIF, std::int32_t Status,
                                 std::int32_t FilledSize, double AvgFilledPrice);
    bool GetOrderStatus(std::int32_t OrderRefId, std::int32_t& Status, std::int32_t& FillSize, double& FillPrice);
    // ForReport: the state for host news, which AcceptOrders does not hide.
    // Position, when it names a record of that host id, is the record read.
    bool GetOrderStatusCore(std::int32_t OrderRefId, std::int32_t& Status, std::int32_t& FillSize,
                            double& FillPrice, bool ForReport = false, int Position = -1);
    bool GetOrderDetails(std::int32_t OrderRefId, std::int32_t NewRefId, platform::Variant& Account,
                         platform::Variant& Sym, platform::Variant& SymExp, platform::Variant& SymExch,
                         std::int32_t& SymType, std::int32_t& OrderType, std::int32_t& OrderMod,
                         std::int32_t& TimeFrame, std::int32_t& OrderSize, double& OrderPrice, std::int32_t& Status,
                         std::int32_t& FillSize, double& FillPrice);
    void StartOrderProcessing();
    void StopOrderProcessing();
    void CreateHostCallback();
    // The host callback object (empty until StartOrderProcessing, and while it is being made).
    platform::Variant HostCallback;
    // The host makes the object only after StartOrderProcessing has answered when it serves its
    // factory on the thread that called: the object is asked for without waiting, and the news
    // handled before it exists are held and handled anew once it does.
    bool HostCallbackPending = false;
    // Numbers the requests for the object: only the answer to the latest is kept.
    std::uint64_t HostCallbackRequest = 0;
    // The context of the latest request; destroyed when it is replaced or order processing stops.
    std::unique_ptr<QObject> HostCallbackAsk;
    void HostCallbackMade(std::uint64_t Request, platform::DispatchPtr Object);
    struct HeldHostNews {
        std::uint32_t Msg;
        platform::WPARAM WParam;
        platform::LPARAM LParam;
        auto operator<=>(const HeldHostNews&) const = default;
    };
    // The news messages handled while the object is being made, each once, in the order first held.
    std::vector<HeldHostNews> HeldNews;
    std::set<HeldHostNews> HeldNewsKeys;
    // True (and the message held) while the object is being made; the handler then sends nothing.
    bool HoldHostNews(std::uint32_t Msg, platform::WPARAM WParam, platform::LPARAM LParam = 0);
    void QueueOrderMessage(std::uint32_t Msg, platform::WPARAM WParam, int RetryMode, int DelayMs,
                           platform::LPARAM LParam = 0);
    // WM_SRV_ORDERSTATUS for the record at that table position (LParam = position + 1).
    void QueueOrderNews(std::int32_t OrderRefId, int Position);
    void QueueCancelAction(std::int32_t OrderRefId, TCVOrderServerItem* Item, int Position);
    void PostRefreshOrders();
    // The broker proxy object (empty until it is created).
    platform::Variant BrokerProxy;

    // ---- Host link -----------------------------------------------------------------------------------
    bool OrderProcessing = false;
    TDateTime LastRequestTime = 0;
    // WM_SRV_HEARTBEAT: answers the callers whose heartbeats wait, in the order they first called,
    // for at most HeartBeatRunMs; the rest get the next run, after the messages queued meanwhile.
    void ReportHeartBeats();
    // One caller's answer: collect what is due to it and send it.
    void ReportHeartBeat(int CallerId);
    // Callers whose heartbeat waits for its answer, each once however often it called meanwhile,
    // and whether a WM_SRV_HEARTBEAT is on its way to serve them.
    std::deque<std::int32_t> WaitingHeartBeats;
    std::unordered_set<std::int32_t> WaitingHeartBeatCallers;
    bool HeartBeatQueued = false;
    // The host order ids of the table's orders and the broker ids of the external orders that are
    // due for the caller (empty when none), each listed record marked with the caller; true when
    // either list is not empty.
    bool CollectHeartBeat(std::int32_t CallerID, platform::Variant& OrderRefIds, platform::Variant& ExternalIds);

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
    // GetAllPositionSpec's lists, under PositionsLock; false (lists untouched) with no positions.
    bool BuildPositionLists(platform::Variant& AccountList, platform::Variant& SymbolList,
                            platform::Variant& SymExpList, platform::Variant& SymTypeList,
                            platform::Variant& SymExchList, platform::Variant& PosSizeList,
                            platform::Variant& PosCostList);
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
    void UpdateTrayIcon(bool Ready, const std::string& Text);
    // The icon's tip as the shell would hold it (at most 63 characters).
    std::string TrayTip() const { return trayTip_; }
    // Whether the icon shows the ready (logged in) picture.
    bool TrayIconReady() const { return trayReady_; }
    // Minimised, or hidden behind the notification icon.
    bool IsMinimizedToTray() const;
    void PopupMenu1Popup();
    void AutoConnect1Click();
    void AcceptOrders1Click();
    void Show1Click();
    void Exit1Click();
    void CB_AcceptOrdersClick();
    void CB_AutoConnectClick();
    void Image1Click();
    TkvTryCriticalSection StatusGuard;
    // The top panel: host row, broker row, counters and the two option check boxes.
    QWidget* Panel_Top = nullptr;
    QLabel* Panel_CVData = nullptr;
    QLabel* Panel_CVOrder = nullptr;
    QLabel* Panel_MBNav = nullptr;
    QLabel* Panel_OrderServer = nullptr;
    QLabel* Panel_QuoteServer = nullptr;
    QLabel* ST_Orders = nullptr;
    QLabel* ST_Positions = nullptr;
    QCheckBox* CB_AcceptOrders = nullptr;
    QCheckBox* CB_AutoConnect = nullptr;
    QLabel* Image1 = nullptr;
    // The popup menu of the notification icon and of the window.
    QMenu* PopupMenu1 = nullptr;
    QAction* Connect1 = nullptr;
    QAction* Disconnect1 = nullptr;
    QAction* AutoConnect1 = nullptr;
    QAction* AcceptOrders1 = nullptr;
    QAction* Show1 = nullptr;
    QAction* Exit1 = nullptr;
    // Where the menu opens and how an address is opened; tests replace them.
    std::function<bool(QPoint&)> CursorPosition;
    std::function<void(const QString&)> OpenAddress;

    // ---- Symbol mapping, market data and history -----------------------------------------------------
    void LoadFutureRoots();
    void LoadFutureRootsFrom(const std::string& path);
    // The host root and price factor of a broker root; false when the file does not name it.
    bool MapFutureRoot(const std::string& Root, std::string& HostRoot, double& PriceFactor) const;
    // Broker root -> index into HostRoots and PriceFactors (first line wins); written once at creation.
    std::unique_ptr<TkvFastLookupTable> FutureRootTable;
    std::vector<std::string> HostRoots;
    std::vector<double> PriceFactors;
    std::recursive_mutex RealTimeLock;
    bool Streaming = false;
    void QueueStreamMarker();
    // Subscribed symbols: key the symbol as first subscribed (a-z upper-cased), object the index
    // of its quote record in RealTimeList. Keys compare without regard to case in any script, so
    // lookups ignore case. Both under RealTimeLock; records are never removed.
    std::map<std::string, std::unique_ptr<TkvIndexMapper>, TSymbolKeyLess> SymbolMap;
    // Whether a symbol is subscribed, asked on the broker's threads (the event queue drops the
    // market data the handlers would drop). Changes of SymbolMap take its lock too; the main
    // thread reads the map under RealTimeLock alone. Shared with the queue, which may outlive
    // the controller: Form is cleared when the controller goes.
    struct TSubscribedGate {
        std::shared_mutex Lock;
        const TCVOrderServerForm* Form = nullptr;
        bool IsSubscribed(const std::string& Symbol);
    };
    std::shared_ptr<TSubscribedGate> SubscribedGate = std::make_shared<TSubscribedGate>();
    std::vector<std::unique_ptr<TCVOrderServerRealTime>> RealTimeList;
    // The record of each symbol whose subscriptions all ended, by symbol: subscribed again, the
    // symbol starts afresh in that record rather than in a new one, so that a host that drops and
    // adds its symbols (each new stream does) does not grow the list without end. Under RealTimeLock.
    std::map<std::string, std::int32_t, TSymbolKeyLess> RetiredRealTime;
    // The mapped record of a symbol in any case (and its index into RealTimeList), or nullptr.
    // RealTimeLock held.
    TCVOrderServerRealTime* FindRealTime(const std::string& Symbol, std::int32_t* Index = nullptr);
    // A job holding the contract specification or the quote snapshot of the record, or nullptr
    // when the pool has no job free. RealTimeLock held.
    TDataStreamJob* BuildSnapshotJob(const TCVOrderServerRealTime& Record, bool IsSpecification);
    // Records of subscribed symbols that wait for room in the feed, each symbol at most once, in
    // the order they began to wait (indices into RealTimeList). Under RealTimeLock.
    struct TWaitingRecords {
        std::deque<std::int32_t> Order;
        std::vector<bool> Queued;   // by index
        void Add(std::int32_t Index);
        std::int32_t TakeFirst();
        void Clear();
    };
    TWaitingRecords WaitingSpecs, WaitingQuotes;
    // Told from the thread that returns jobs to the pool when the feed has room again.
    class TFeedRoomTarget : public platform::WindowTarget {
    public:
        explicit TFeedRoomTarget(TCVOrderServerForm& Form) : form_(Form) {}
        void WndProc(platform::Message& message) override;

    private:
        TCVOrderServerForm& form_;
    };
    TFeedRoomTarget FeedRoomTarget{*this};
    bool FeedRoomHookSet = false;
    // A quote or contract specification record for the host of the symbol's record (at Index): the
    // job to fill when its lane has room and nothing waits before it; else nullptr, the record
    // waits (merged with whatever of it already waits), and the records that wait are built as far
    // as there is room and appended to Jobs, to be queued first. RealTimeLock held; while
    // streaming.
    TDataStreamJob* SendOrWait(TCVOrderServerRealTime& Record, std::int32_t Index, bool Specification,
                               std::uint8_t QuoteParts, std::vector<TDataStreamJob*>& Jobs);
    // Builds what waits, oldest first, as far as the lanes have room; asks to be told of room
    // when some is left waiting. RealTimeLock held.
    void TakeWaitingRecords(std::vector<TDataStreamJob*>& Jobs);
    // What waits goes out as far as there is room: on the feed's word that it has room again, and
    // on the 2500 ms history tick.
    void SendWaitingRecords();
    // The controller's clock in UTC: the update time of quote records.
    TDateTime UtcReferenceTime();
    std::recursive_mutex HistoryQueueLock;
    // Start of the pending request's time-out clock in ticks (0 = not started); under HistoryPendingLock.
    std::uint32_t HistoryLastActivity = 0;
    int MaxTickDays = 4;
    int MaxMinuteDays = 90;
    int MaxDailyDays = 732;
    void HistoryTimer();
    void DispatchHistory();
    THistoryQueueList HistoryQueue;        // under HistoryQueueLock
    THistoryPendingList HistoryPending;    // under HistoryPendingLock
    TkvTryCriticalSection HistoryPendingLock;
    // Counts removals from HistoryPending, so the dispatcher knows whether its job is still there.
    std::uint64_t HistoryPendingRemovals = 0;
    // The history clocks; empty means the system's tick count and local time (tests set their own).
    std::function<std::uint32_t()> HistoryTickClock;
    std::function<TDateTime()> HistoryLocalClock;
    std::uint32_t HistoryTicks();
    TDateTime HistoryLocalNow();
    // A request's fields, copied out of its pooled object.
    struct THistoryRequest {
        std::string Symbol;
        std::int32_t Kind = 0;
        double Date = 0;
        std::int32_t Tag = 0;
        std::uint64_t Request = 0;   // its number once it has been asked, 0 before
        std::int32_t Askings = 0;    // how often it has been asked
    };
    // A request asked of the broker (or ended at once) whose end record has not reached the host
    // yet: what it takes to ask it again should its records be lost. By asking; main thread.
    struct THistoryAsking {
        THistoryRequest Request;
        bool Pending = false;    // the request in flight
        bool Lost = false;       // records of it were lost in flight: asked again once the broker is done
        bool Answered = false;   // the broker sent data for it
        std::int32_t Rows = 0;   // rows queued for the host so far
        bool Ending = false;     // its end record is on its way
        platform::Variant EndValues;   // and says this (Empty, or why no or not all rows came)
        std::int32_t EndSends = 0;
    };
    std::map<std::uint64_t, THistoryAsking> HistoryAskings;
    std::uint64_t HistoryLastAsking = 0;
    // No dispatcher message is on its way (it stopped: nothing queued, or no host to deliver to).
    bool HistoryDispatchIdle = true;
    // Requests are sent only while the history thread can deliver their records: streaming, and
    // its inbox accepting (it refuses after a failed host call until the stream starts anew).
    bool HistoryCanDeliver();
    void PostHistoryDispatch(int DelayMs);
    // Sends the dispatcher on its way again when it stopped with requests waiting that can go now.
    void WakeHistoryDispatch();
    // What the history thread noted: askings whose end reached the host are done; those whose
    // records were lost are queued again, first (the one in flight once the broker is done).
    void SettleHistoryNotes();
    void AskHistoryAgain(const std::vector<THistoryRequest>& Requests);
    // Queues the end record of an asking, saying why when Why is given.
    void QueueHistoryEnd(TDataStreamJob* End, const char* Why = nullptr);
    // The request in flight has ended: the broker's empty event or the time-out.
    void EndPendingHistory(TDataStreamJob* End, bool TimedOut);
    bool PopHistoryRequest(THistoryRequest& Request, bool& More);
    void AddPendingHistory(TDataStreamJob* Job);
    bool RemovePendingHistory(TDataStreamJob* Job);
    TDataStreamJob* FindPendingHistory(const std::string& Symbol, std::int32_t Kind);
    // The data events of every kind; Columns in field-id order, nullptr for the tick type column.
    void HandleHistoryData(const std::string& Symbol, std::int32_t Kind,
                           std::initializer_list<const platform::Variant*> Columns, std::int32_t NumRec);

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
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void BuildPages();
    // The top panel, the About page's picture and the popup menu (FormStatus.cpp).
    void BuildStatusPanel();
    // Queues a controller message through the event queue. Unique: not when the same message
    // still waits there (for messages whose handler reads the state when it runs).
    void QueuePost(std::uint32_t msg, platform::WPARAM wParam, int retryMode, int delayMs, bool unique = false);
    // FormCreate step 15: the scheduler job that posts WM_SRV_HISTORYTIMER.
    void AddHistoryTimerJob();
    // FormClose: the scheduler stops firing and the event queue stops delivering.
    void StopBackgroundWork();
    void Trace(const char* step);
    // The form's sizes are of the whole window, frame included; Qt sizes the client area. Once the
    // window manager has framed the window, its client area is made the outer size (with the
    // caption correction) less the frame, once, and its minimum likewise whenever the frame changes.
    void FitOuterSize();

    std::function<void(TCVOrderServerForm&)> afterSettingsLoaded_;
    TLogModel* logModel_ = nullptr;
    QSystemTrayIcon* trayIcon_ = nullptr;
    bool minimizeToTray_ = false;
    std::string trayTip_;
    bool trayReady_ = false;
    bool trayIconAdded_ = false;
    QSize outerSize_;
    QSize outerMinimumSize_;
    QMargins frameMargins_;
    bool outerSizeFitted_ = false;
};

// The one controller; null before it is created and after it is gone.
extern TCVOrderServerForm* CVOrderServerForm;

// Appends a line to the controller's log (main thread). Without a controller the line goes to stderr.
void AddLogLine(const std::string& text);
