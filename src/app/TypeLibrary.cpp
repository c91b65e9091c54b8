/*
 * Describes the two dispatch interfaces as static tables of methods, DISPIDs and typed parameters,
 * and turns the command line into a start mode. Registration writes four files under the data
 * home's dbus-1 folder: the two interface documents, the host interface XML, and an activation
 * file whose Exec line restarts the program with -Embedding. Unregistration removes the same four
 * files. ApplyStartSwitches ties these together: it parses the switches, registers or unregisters,
 * and for starts that go on records whether the bus started the program.
 */
#include "app/TypeLibrary.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <cstdio>
#include <cstdlib>
#include <strings.h>

#include "HostInterfaceXml.h"
#include "platform/ComLifetime.h"

namespace typelib {

using platform::ComInterface;
using platform::ComMethod;
using platform::ComParam;

namespace {
// V is the signature given to every variant-typed parameter; OUT marks a parameter the method
// hands back to its caller.
constexpr const char* V = "(qv)";
constexpr bool OUT = true;
} // namespace

const ComInterface& IOrderServer()
{
    // Built once on the first call and returned by reference for the rest of the run; the DISPIDs
    // 1 to 21 run in list order and match OrderServerDispId.
    static const ComInterface iface{
        "CVOrderServerZAD.IOrderServer",
        "Dispatch interface for CVOrderServer Object",
        "{8B2F6E41-9D07-4A3C-B5E2-1F6C8A09D7B4}",
        {
            {"Connected", 1, {{"Value", "b", OUT}}},
            {"NewOrder", 2,
             {{"Symbol", V}, {"SymExp", V}, {"SymType", "i"}, {"SymExch", V}, {"OrderType", "i"},
              {"OrderTimeFrame", "i"}, {"OrderModifier", "i"}, {"OrderSize", "i"}, {"OrderPrice", "d"},
              {"OrderRefId", "i"}, {"AnAccount", V}}},
            {"CancelOrder", 3, {{"OrderRefId", "i"}}},
            {"GetOrderStatus", 4,
             {{"OrderRefId", "i"}, {"Status", "i", OUT}, {"FillSize", "i", OUT}, {"FillPrice", "d", OUT},
              {"Value", "b", OUT}}},
            {"GetPositionSize", 5,
             {{"ASymbol", V}, {"SymExp", V}, {"SymType", "i"}, {"SymExch", V}, {"PosSize", "i", OUT},
              {"Value", "b", OUT}}},
            {"GetPositionInfo", 6,
             {{"ASymbol", V}, {"SymExp", V}, {"SymType", "i"}, {"SymExch", V}, {"PosSize", "i", OUT},
              {"PosCost", "d", OUT}, {"Value", "b", OUT}}},
            {"GetAllPositionSpec", 7,
             {{"AccountList", V, OUT}, {"SymbolList", V, OUT}, {"SymExpList", V, OUT}, {"SymTypeList", V, OUT},
              {"SymExchList", V, OUT}, {"PosSizeList", V, OUT}, {"PosCostList", V, OUT}, {"Value", "b", OUT}}},
            {"GetAccountInfo", 8, {{"AccountInfo", V, OUT}, {"Value", "b", OUT}}},
            {"AddSymbol", 9, {{"Symbol", V}}},
            {"DeleteSymbol", 10, {{"Symbol", V}}},
            {"StopStreaming", 11, {}},
            {"StartStreaming", 12, {}},
            {"Symbol2LCSymbolEx", 13, {{"ASymbol", V}, {"APriceFactor", "d", OUT}, {"Value", V, OUT}}},
            {"AddDepthSymbol", 14, {{"ASymbol", V}}},
            {"DeleteDepthSymbol", 15, {{"ASymbol", V}}},
            {"StartOrderProcessing", 16, {}},
            {"StopOrderProcessing", 17, {}},
            {"RequestHistory", 18, {{"ASymbol", V}, {"AType", "i"}, {"ADate", "d"}, {"ATag", "i"}}},
            {"CancelRequest", 19, {{"ATag", "i"}}},
            {"HeartBeat", 20, {{"CallerID", "i"}}},
            {"GetOrderDetails", 21,
             {{"OrderRefId", "i"}, {"NewRefId", "i"}, {"Account", V, OUT}, {"Sym", V, OUT}, {"SymExp", V, OUT},
              {"SymExch", V, OUT}, {"SymType", "i", OUT}, {"OrderType", "i", OUT}, {"OrderMod", "i", OUT},
              {"TimeFrame", "i", OUT}, {"OrderSize", "i", OUT}, {"OrderPrice", "d", OUT}, {"Status", "i", OUT},
              {"FillSize", "i", OUT}, {"FillPrice", "d", OUT}, {"Value", "b", OUT}}},
        }};
    return iface;
}

// Like IOrderServer, a function-local static, so registration and the server share one table.
const ComInterface& ICVZADEvent()
{
    // Virtual-table order; the DISPIDs differ from it.
    static const ComInterface iface{
        "CVOrderServerZAD.ICVZADEvent",
        "Dispatch interface for CVZADEvent Object",
        "{C47E2A90-6B15-4D38-A9F1-5E0D3B82C6E7}",
        {
            {"OnStatusUpdate", 1, {{"StatusCode", "i"}}},
            {"OnPriceUpdate", 3,
             {{"Symbol", "s"}, {"AskPrice", "d"}, {"AskSize", "i"}, {"BidPrice", "d"}, {"BidSize", "i"},
              {"LastDateTime", "d"}, {"LastPrice", "d"}, {"LastSize", "i"}, {"OpenPrice", "d"}, {"HighPrice", "d"},
              {"LowPrice", "d"}, {"TotalVol", "i"}, {"OpenInt", "i"}, {"Settlement", "d"}}},
            {"OnError", 4, {{"Code", "i"}, {"ErrorMessage", "s"}}},
            {"OnSpecUpdate", 5,
             {{"Symbol", "s"}, {"ContractSize", "d"}, {"ExpMonth", "i"}, {"ExpYear", "i"}, {"PriceMultiplier", "i"},
              {"TickSize", "d"}, {"Exchange", "s"}, {"Name", "s"}}},
            {"OnTickUpdate", 6,
             {{"Symbol", "s"}, {"AskPrice", "d"}, {"AskSize", "i"}, {"BidPrice", "d"}, {"BidSize", "i"},
              {"LastDateTime", "d"}, {"LastPrice", "d"}, {"LastSize", "i"}, {"TotalVol", "i"}}},
            {"OnDepthUpdate", 2,
             {{"Symbol", "s"}, {"AskPrices", V}, {"AskSizes", V}, {"BidPrices", V}, {"BidSizes", V}}},
            {"OnDailyDataUpdate", 7,
             {{"Symbol", "s"}, {"Dates", V}, {"OpenPrices", V}, {"HighPrices", V}, {"LowPrices", V},
              {"ClosePrices", V}, {"Volumes", V}, {"OpenInts", V}, {"NumRec", "i"}}},
            {"OnMinuteDataUpdate", 8,
             {{"Symbol", "s"}, {"Dates", V}, {"OpenPrices", V}, {"HighPrices", V}, {"LowPrices", V},
              {"ClosePrices", V}, {"Volumes", V}, {"NumRec", "i"}}},
            {"OnTickDataUpdate", 9,
             {{"Symbol", "s"}, {"Dates", V}, {"Prices", V}, {"Volumes", V}, {"Types", V}, {"NumRec", "i"}}},
            {"OnOrderStatusUpdate", 10,
             {{"OrderID", "i"}, {"Account", "s"}, {"AOrderSymbol", "s"}, {"AOrderType", "i"}, {"AOrderMod", "i"},
              {"AOrderSize", "i"}, {"AOrderPrice", "d"}, {"AOrderTIF", "i"}, {"Status", "i"}, {"FilledSize", "i"},
              {"AvgFilledPrice", "d"}}},
            {"OnOrderIDAssigned", 11, {{"OldOrderID", "i"}, {"NewOrderID", "i"}}},
            {"OnPositionStatusUpdate", 12, {{"Account", V}, {"Symbol", "s"}, {"PosCost", "d"}, {"PosSize", "i"}}},
            {"OnStreamUpdate", 13,
             {{"Symbol", V}, {"ADateTime", "d"}, {"APrice", "d"}, {"ASize", "i"}, {"AType", "i"}}},
        }};
    return iface;
}

StartMode ParseStartSwitches(int argc, const char* const* argv)
{
    // Matches an argument only when everything after its first character equals the name, ignoring
    // case: "/Embedding" and "-REGSERVER" count, while "--regserver" and "/RegServerX" do not;
    // null entries are skipped.
    auto has = [&](const char* name) {
        for (int i = 1; i < argc; ++i) {
            const char* a = argv[i];
            if (a && (a[0] == '/' || a[0] == '-') && strcasecmp(a + 1, name) == 0)
                return true;
        }
        return false;
    };
    // Precedence follows these checks, not argument order: "-regserver /Automation" gives Com, and
    // REGSERVER wins over UNREGSERVER when both appear.
    if (has("AUTOMATION") || has("EMBEDDING"))
        return StartMode::Com;
    if (has("REGSERVER"))
        return StartMode::RegServer;
    if (has("UNREGSERVER"))
        return StartMode::UnregServer;
    return StartMode::Plain;
}

std::string RegistrationDataHome()
{
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // Only an absolute XDG_DATA_HOME is used; an empty or relative value falls back to
    // ~/.local/share.
    if (xdg && xdg[0] == '/')
        return xdg;
    return QDir::homePath().toStdString() + "/.local/share";
}

std::string ServiceFilePath(const std::string& dataHome)
{
    return dataHome + "/dbus-1/services/" + kOrderServerProgId + ".service";
}

std::string InterfaceFilePath(const std::string& dataHome, const char* interfaceName)
{
    return dataHome + "/dbus-1/interfaces/" + interfaceName + ".xml";
}

namespace {

// The Exec line of an activation file: the program quoted the way the bus splits it.
std::string ExecLine(const std::string& programPath)
{
    // Each quote or backslash gets a backslash before it inside the surrounding quotes, so a path
    // with spaces stays one argument: /opt/a b/p gives "/opt/a b/p" -Embedding.
    std::string quoted = "\"";
    for (char c : programPath) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\" -Embedding";
}

bool WriteFile(const std::string& path, const QByteArray& data, std::string* error)
{
    // Makes every missing parent folder first; the message is set only when the caller passed a
    // place for it.
    if (!QDir().mkpath(QFileInfo(QString::fromStdString(path)).absolutePath())) {
        if (error)
            *error = "Cannot create the folder of " + path;
        return false;
    }
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
    // write leaves any earlier file as it was.
    QSaveFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit()) {
        if (error)
            *error = "Cannot write " + path + ": " + file.errorString().toStdString();
        return false;
    }
    return true;
}

} // namespace

bool RegisterServer(const std::string& dataHome, const std::string& programPath, std::string* error)
{
    // The activation file names the bus name and the Exec line; each interface document holds just
    // one interface.
    const std::string service = "[D-BUS Service]\nName=" + std::string(kOrderServerProgId) + "\nExec=" +
                                ExecLine(programPath) + "\n";
    auto doc = [](const ComInterface& iface) {
        return platform::IntrospectionDocument({&iface}).toUtf8();
    };
    // The && chain stops at the first failed write, whose message is kept; the activation file
    // comes last, so it is written only after the three interface files.
    bool ok = WriteFile(InterfaceFilePath(dataHome, IOrderServer().name), doc(IOrderServer()), error) &&
              WriteFile(InterfaceFilePath(dataHome, ICVZADEvent().name), doc(ICVZADEvent()), error) &&
              WriteFile(InterfaceFilePath(dataHome, kHostInterfaceName), QByteArray(HostInterfaceXml), error) &&
              WriteFile(ServiceFilePath(dataHome), QByteArray::fromStdString(service), error);
    if (!ok)
        UnregisterServer(dataHome);
    return ok;
}

bool UnregisterServer(const std::string& dataHome, std::string* error)
{
    bool ok = true;
    // Tries every path even after a failure; error then holds the message of the last failure.
    for (const std::string& path : {ServiceFilePath(dataHome), InterfaceFilePath(dataHome, IOrderServer().name),
                                    InterfaceFilePath(dataHome, ICVZADEvent().name),
                                    InterfaceFilePath(dataHome, kHostInterfaceName)}) {
        QFile file(QString::fromStdString(path));
        // A file that does not exist is skipped, so removing twice succeeds.
        if (file.exists() && !file.remove()) {
            ok = false;
            if (error)
                *error = "Cannot remove " + path + ": " + file.errorString().toStdString();
        }
    }
    return ok;
}

bool ApplyStartSwitches(int argc, const char* const* argv, const std::string& programPath, int& exitCode)
{
    // Zero unless registration under REGSERVER fails; a failed unregistration only prints its
    // message.
    exitCode = 0;
    const StartMode mode = ParseStartSwitches(argc, argv);
    const std::string dataHome = RegistrationDataHome();
    std::string error;
    // Unregistration ends the program whatever its result.
    if (mode == StartMode::UnregServer) {
        if (!UnregisterServer(dataHome, &error))
            std::fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    // Every start but UNREGSERVER registers, so a plain or bus start rewrites the Exec line with
    // the current program path.
    const bool registered = RegisterServer(dataHome, programPath, &error);
    if (mode == StartMode::RegServer) {
        if (!registered) {
            std::fprintf(stderr, "Registration failed: %s\n", error.c_str());
            exitCode = 1;
        }
        return false;
    }
    // Other starts ignore a registration error: the user may not be allowed to write it.
    platform::SetStartedByCom(mode == StartMode::Com);
    return true;
}

} // namespace typelib
