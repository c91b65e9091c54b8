// Accounts and positions: the broker's position reports fill the position table, the host's
// position queries read it, and account information and the account list are fetched from the
// proxy in controller messages and handed to the host callback object.
#include <mutex>
#include <string>

#include "core/CVOrderServerDBUnit.h"
#include "core/CVOrderServerFormUnit.h"
#include "host/HostCallbackUnit.h"
#include "platform/Messages.h"
#include "platform/Variant.h"

using platform::SafeArray;
using platform::Variant;
using platform::VarType;

namespace {

bool IsBlank(const std::string& text)
{
    return PositionSymbolKey(text).empty();
}

// Element 0 of a one-dimensional list as text; false when there is none or it has no text form.
bool FirstElementText(const Variant& list, std::string& text)
{
    try {
        if (!list.IsArray())
            return false;
        const SafeArray& a = list.Array();
        if (a.Dimensions() != 1 || a.Bound(1).lower > 0 || a.Bound(1).upper() < 0)
            return false;
        text = a.Get({0}).ToString();
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

bool TCVOrderServerForm::GetPositionSize(const Variant& ASymbol, const Variant& SymExp, std::int32_t SymType,
                                         const Variant& SymExch, std::int32_t& PosSize)
{
    double cost = 0.0;
    return GetPositionInfo(ASymbol, SymExp, SymType, SymExch, PosSize, cost);
}

bool TCVOrderServerForm::GetPositionInfo(const Variant& ASymbol, const Variant& SymExp, std::int32_t SymType,
                                         const Variant& SymExch, std::int32_t& PosSize, double& PosCost)
{
    // Until an account list has named the account, a query cannot be answered.
    if (AccountName.empty())
        return false;
    UpdateLastRequestTime();
    if (!Settings.AcceptOrders)
        return false;
    if (!LoggedIn && Settings.AutoConnect)
        QueueOrderMessage(WM_SRV_CONNECT, 0, SrvRetryMode, 0);

    // A part without a text form ends the conversion; it and the parts after it stay empty.
    std::string symbol, expiry, exchange;
    try {
        symbol = ASymbol.ToString();
        expiry = SymExp.ToString();
        exchange = SymExch.ToString();
    } catch (...) {
    }

    std::lock_guard lock(PositionsLock);
    TCVOrderServerPosition* position = nullptr;
    if (Positions->Find(AccountName, symbol, expiry, exchange, "", SymType, false, false, 0.0, position) && position &&
        position->HasBrokerPosition) {
        PosSize = position->PosSize;
        PosCost = position->PosCost;
        return true;
    }
    PosSize = 0;
    PosCost = 0.0;
    return false;
}

bool TCVOrderServerForm::GetAccountInfo(Variant& AccountInfo)
{
    AccountInfo = Variant();
    QueueOrderMessage(WM_SRV_ACCOUNTINFO, 0, SrvRetryMode, 0);
    return false;
}

bool TCVOrderServerForm::BuildPositionLists(Variant& AccountList, Variant& SymbolList, Variant& SymExpList,
                                            Variant& SymTypeList, Variant& SymExchList, Variant& PosSizeList,
                                            Variant& PosCostList)
{
    const int n = Positions->Count();
    if (n == 0)
        return false;
    SafeArray accounts = SafeArray::Vector(VarType::Variant, n);
    SafeArray symbols = SafeArray::Vector(VarType::Variant, n);
    SafeArray expiries = SafeArray::Vector(VarType::Variant, n);
    SafeArray types = SafeArray::Vector(VarType::Variant, n);
    SafeArray exchanges = SafeArray::Vector(VarType::Variant, n);
    SafeArray sizes = SafeArray::Vector(VarType::Integer, n);
    SafeArray costs = SafeArray::Vector(VarType::Double, n);
    for (int i = 0; i < n; ++i) {
        const TCVOrderServerPosition* p = Positions->ItemAt(i);
        const auto k = static_cast<std::size_t>(i);
        accounts.Variants()[k] = Variant(p->Account);
        symbols.Variants()[k] = Variant(p->Symbol);
        expiries.Variants()[k] = Variant(p->Expiry);
        types.Variants()[k] = Variant(p->SymType);
        exchanges.Variants()[k] = Variant(p->Exchange);
        sizes.Integers()[k] = p->HasBrokerPosition ? p->PosSize : 0;
        costs.Doubles()[k] = p->HasBrokerPosition ? p->PosCost : 0.0;
    }
    AccountList = Variant(std::move(accounts));
    SymbolList = Variant(std::move(symbols));
    SymExpList = Variant(std::move(expiries));
    SymTypeList = Variant(std::move(types));
    SymExchList = Variant(std::move(exchanges));
    PosSizeList = Variant(std::move(sizes));
    PosCostList = Variant(std::move(costs));
    return true;
}

bool TCVOrderServerForm::GetAllPositionSpec(Variant& AccountList, Variant& SymbolList, Variant& SymExpList,
                                            Variant& SymTypeList, Variant& SymExchList, Variant& PosSizeList,
                                            Variant& PosCostList)
{
    Variant* lists[] = {&AccountList, &SymbolList, &SymExpList, &SymTypeList, &SymExchList, &PosSizeList, &PosCostList};
    for (Variant* v : lists)
        *v = Variant();
    bool built = false;
    {
        std::lock_guard lock(PositionsLock);
        try {
            built = BuildPositionLists(AccountList, SymbolList, SymExpList, SymTypeList, SymExchList, PosSizeList,
                                       PosCostList);
        } catch (...) {
            built = false;
        }
    }
    if (!built) {
        for (Variant* v : lists)
            *v = Variant();
    }
    // The account list names the account the position queries refer to.
    QueueOrderMessage(WM_SRV_ACCOUNTLIST, 0, SrvRetryMode, 100);
    return built;
}

void TCVOrderServerForm::ReportAccountInfo()
{
    if (!ProxyCreated || !OrderLinkUp || !ThirdLinkUp || HoldHostNews(WM_SRV_ACCOUNTINFO, 0))
        return;
    Variant info;
    try {
        platform::DispatchPtr proxy = BrokerProxy.ToDispatch();
        if (!proxy)
            return;
        platform::DispArgs args{{info}};
        proxy->Invoke("GetAccountInfo", args);
        info = args[0].value;
    } catch (...) {
        return;
    }
    hostnews::OnAccountInfoUpdate(HostCallback, info);
}

void TCVOrderServerForm::ReportAccountList()
{
    Variant list;
    try {
        platform::DispatchPtr proxy = BrokerProxy.ToDispatch();
        if (!proxy)
            return;
        platform::DispArgs args{{list}};
        proxy->Invoke("GetAccountList", args);
        list = args[0].value;
    } catch (...) {
        return;
    }
    if (!list.IsEmpty()) {
        std::string name;
        if (FirstElementText(list, name))
            AccountName = name;
    }
    // The account name is taken now: position queries need it whatever becomes of the host.
    if (HoldHostNews(WM_SRV_ACCOUNTLIST, 0))
        return;
    hostnews::OnAccountListUpdate(HostCallback, list);
}

void TCVOrderServerForm::HandlePositionStatusUpdate(const std::string& Account, const std::string& Symbol,
                                                    double PosCost, std::int32_t PosSize)
{
    // A position without a symbol could never be found again: each report would add a record.
    if (IsBlank(Symbol))
        return;
    TCVOrderServerPosition* position = nullptr;
    {
        std::lock_guard lock(PositionsLock);
        if (!Positions->Find(Account, Symbol, "", "", "", SymType::Future, false, false, 0.0, position) || !position) {
            auto record = std::make_unique<TCVOrderServerPosition>();
            record->Account = Account;
            record->Symbol = Symbol;
            record->SymType = SymType::Future;
            position = record.get();
            Positions->Add(std::move(record));
        }
        position->HasBrokerPosition = true;
        position->PosSize = PosSize;
        position->PosCost = PosCost;
        position->LastUpdate = ReferenceTime();
    }
    if (OrderProcessing)
        QueueOrderMessage(WM_SRV_POSITIONINFO, reinterpret_cast<platform::WPARAM>(position), SrvRetryMode, 0);
    platform::PostMessage(Handle(), WM_SRV_REFRESHPOSITIONS, 0, 0);
    QueueOrderMessage(WM_SRV_REFRESHSTATUS, 0, 0, 0);
}

void TCVOrderServerForm::ReportPositionInfo(platform::WPARAM Position)
{
    if (HoldHostNews(WM_SRV_POSITIONINFO, Position) || !hostnews::HoldsObject(HostCallback))
        return;
    // The host gets copies of the values as they stand now: whatever it writes back must not
    // change the record (its key fields place it in the table's index).
    std::string symbol, expiry, exchange, account;
    std::int32_t symType = 0, size = 0;
    double cost = 0.0;
    {
        std::lock_guard lock(PositionsLock);
        const auto* p = reinterpret_cast<const TCVOrderServerPosition*>(Position);
        if (!p)
            return;
        symbol = p->Symbol;
        expiry = p->Expiry;
        symType = p->SymType;
        exchange = p->Exchange;
        size = p->PosSize;
        cost = p->PosCost;
        account = p->Account;
    }
    hostnews::OnPositionInfoUpdate(HostCallback, symbol, expiry, symType, exchange, size, cost, account);
}
