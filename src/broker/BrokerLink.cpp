// The broker link of the controller: creating the proxy, the login and its wait, the connection
// state, and the Connect and Disconnect commands.
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "broker/BrokerApiFolders.h"
#include "broker/BrokerPlugin.h"
#include "broker/ZADEventQueue.h"
#include "core/CVOrderServerFormUnit.h"
#include "core/SettingsFile.h"
#include "platform/Variant.h"
#include "support/processmsgunit.h"

namespace {

constexpr std::uint64_t kLoginWaitMs = 10000;

} // namespace

void TCVOrderServerForm::BuildBrokerButtons()
{
    auto* row = new QHBoxLayout;
    Button_Connect = new QPushButton("Connect", TabSheet_Login);
    Button_Connect->setObjectName("Button_Connect");
    Button_Disconnect = new QPushButton("Disconnect", TabSheet_Login);
    Button_Disconnect->setObjectName("Button_Disconnect");
    row->addStretch(1);
    row->addWidget(Button_Connect);
    row->addWidget(Button_Disconnect);
    if (auto* page = qobject_cast<QVBoxLayout*>(TabSheet_Login->layout()))
        page->addLayout(row);
    connect(Button_Connect, &QPushButton::clicked, this, [this] { Button_ConnectClick(); });
    connect(Button_Disconnect, &QPushButton::clicked, this, [this] { Button_DisconnectClick(); });
}

std::uint64_t TCVOrderServerForm::BrokerTicks()
{
    return BrokerClock ? BrokerClock() : platform::GetTickCount64();
}

void TCVOrderServerForm::CreateBrokerProxy()
{
    ProxyCreated = false;
    try {
        const std::string path =
            broker::BrokerProxyPath(settingsfile::ProgramFolder(), Settings.LastSelectedAPI);
        auto sink = std::make_shared<TZADEventQueue>(std::make_shared<TCVZADEvent>());
        {
            std::unique_lock gate(SubscribedGate->Lock);
            SubscribedGate->Form = this;
        }
        sink->SetSubscribedTest([gate = SubscribedGate](const std::string& symbol) { return gate->IsSubscribed(symbol); });
        // Every call the controller makes is marked, so the broker's threads never wait for room
        // in the queue while the main thread waits for the broker.
        platform::DispatchPtr proxy =
            MarkedBrokerProxy(broker::CreatePluginObject(path, CVZAD_PROXY_TYPE_NAME, sink), sink);
        platform::DispArgs none;
        proxy->Invoke("Init", none);
        // Kept only once "Init" has succeeded: a proxy whose start failed is never called again.
        BrokerProxy = platform::Variant(std::move(proxy));
        ProxyCreated = true;
    } catch (...) {
        AddLogLine(platform::ExceptionText(std::current_exception()));
    }
}

void TCVOrderServerForm::TryConnect()
{
    if (!ConnectGuard.TryEnter())
        return; // a login is running; this request is dropped
    QueuePost(WM_SRV_REFRESHSTATUS, 0, 1, 0);
    try {
        ConnectBroker();
    } catch (...) {
        // "connectserver" refused: the attempt ends here.
    }
    QueuePost(WM_SRV_REFRESHSTATUS, 0, 1, 0);
    ConnectGuard.Leave();
}

void TCVOrderServerForm::ConnectBroker()
{
    if (!ProxyCreated)
        return;
    if (!LoggedIn) {
        ControlsToSettings();
        std::string user, password, server;
        int port;
        switch (Settings.UseSim) {
        case 1:
            user = Settings.SimUsername, password = Settings.SimPassword, server = Settings.SimServer;
            port = Settings.SimPort;
            break;
        case 2:
            user = Settings.DevUsername, password = Settings.DevPassword, server = Settings.DevServer;
            port = Settings.DevPort;
            break;
        default:
            user = Settings.Username, password = Settings.Password, server = Settings.Server;
            port = Settings.Port;
            break;
        }
        platform::Variant vUser(user), vPassword(password), vServer(server), vPort(static_cast<std::int32_t>(port));
        platform::DispatchPtr proxy = BrokerProxy.ToDispatch();
        if (!proxy)
            return;
        platform::InvokeByRef(*proxy, "connectserver", {&vUser, &vPassword, &vServer, &vPort});

        // Wait for the broker's status 1 while messages, host calls and broker events go on.
        // 64-bit ticks do not wrap; a program that is ending stops waiting.
        const std::uint64_t deadline = BrokerTicks() + kLoginWaitMs;
        Trace("LoginWait");
        for (;;) {
            try {
                ProcessMessagesFor(50, 0);
            } catch (...) {
            }
            if (LoggedIn || BrokerTicks() > deadline || platform::Terminating())
                break;
        }
        Trace(LoggedIn ? "LoginWaitEnded logged-in" : platform::Terminating() ? "LoginWaitEnded terminating"
                                                                              : "LoginWaitEnded time-out");
        if (!LoggedIn)
            DisconnectBroker();
    }
    if (HasQueuedActions())
        QueuePost(WM_SRV_PROCESSACTIONS, 0, 4, 0);
}

void TCVOrderServerForm::DisconnectBroker()
{
    LoggedIn = false;
    QueuePost(WM_SRV_REFRESHSTATUS, 0, 1, 0);
}

void TCVOrderServerForm::HandleStatusUpdate(std::int32_t StatusCode)
{
    switch (StatusCode) {
    case 1:
        LoggedIn = QuoteLinkUp = OrderLinkUp = ThirdLinkUp = true;
        QueuePost(WM_SRV_ORDERLINK, 0, 4, 0);
        QueuePost(WM_SRV_QUOTELINK, 0, 4, 0);
        QueuePost(WM_SRV_GETALLORDERS, 0, 4, 1000);
        // A login that finished late, or a reconnect nobody asked for, must not leave queued
        // orders stalled.
        if (HasQueuedActions())
            QueuePost(WM_SRV_PROCESSACTIONS, 0, 4, 0);
        break;
    case 2:
    case 3:
        LoggedIn = QuoteLinkUp = OrderLinkUp = ThirdLinkUp = false;
        QueuePost(WM_SRV_ORDERLINK, 0, 4, 0);
        QueuePost(WM_SRV_QUOTELINK, 0, 4, 0);
        break;
    default:
        break;
    }
}

bool TCVOrderServerForm::GetConnected()
{
    UpdateLastRequestTime();
    return LoggedIn;
}

void TCVOrderServerForm::Button_ConnectClick()
{
    if (!LoggedIn)
        QueuePost(WM_SRV_CONNECT, 0, 4, 0);
}

void TCVOrderServerForm::Connect1Click()
{
    Button_ConnectClick();
}

void TCVOrderServerForm::Button_DisconnectClick()
{
    if (LoggedIn)
        DisconnectBroker();
}

void TCVOrderServerForm::Disconnect1Click()
{
    Button_DisconnectClick();
}
