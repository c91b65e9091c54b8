/*
 * Routes each host call on the automation object to one controller operation. Call first refuses
 * over-long String arguments, then reaches the controller, raising E_UNEXPECTED while there is
 * none. It switches on the member's dispatch id, converts the in arguments with Int and Dbl, and
 * writes results into the out slots of args at their type-library positions. StartOrderServerClass
 * keeps a class factory on the session bus only once it has started, and StopOrderServerClass
 * deletes it.
 */
#include "host/ExtOrderServerUnit.h"

#include <QDBusConnection>

#include "app/TypeLibrary.h"
#include "core/CVOrderServerFormUnit.h"

using platform::OleError;
using platform::Variant;

// Null until StartOrderServerClass succeeds, and null again after StopOrderServerClass.
platform::ComServer* OrderServerClass = nullptr;

namespace {

// Raises instead of returning null, so every member fails the same way, with the same code, before
// the controller exists.
TCVOrderServerForm& Controller()
{
    if (!CVOrderServerForm)
        throw OleError(platform::E_UNEXPECTED, "The order server has no controller");
    return *CVOrderServerForm;
}

std::int32_t Int(const Variant& v) { return v.AsIntegerRaw(); }
double Dbl(const Variant& v) { return v.AsDoubleRaw(); }

// Every text the host sends enters here: one that no real symbol or account comes near would
// only be stored, subscribed and sent on, so it is refused, naming the argument.
void CheckTextLengths(const platform::ComMethod& method, const std::vector<Variant>& args)
{
    // Stops at the shorter of the declared parameters and the passed arguments. Out parameters,
    // arrays and non-string variants are skipped, so only String texts the host sends are
    // measured.
    for (std::size_t i = 0; i < method.params.size() && i < args.size(); ++i) {
        if (method.params[i].out || args[i].IsArray() || args[i].Type() != platform::VarType::String)
            continue;
        const std::size_t bytes = args[i].AsStringRaw().size();
        // The test is strict: a text of exactly kHostTextBytes bytes passes, and one byte more
        // raises E_INVALIDARG naming the parameter and both sizes.
        if (bytes > kHostTextBytes)
            throw OleError(platform::E_INVALIDARG, std::string("Argument ") + method.params[i].name + " is " +
                                                       std::to_string(bytes) + " bytes long; at most " +
                                                       std::to_string(kHostTextBytes) + " are taken");
    }
}

} // namespace

// `args` holds every parameter in type-library order, out parameters preset to 0 / Empty.
void TOrderServer::Call(const platform::ComMethod& method, std::vector<Variant>& args)
{
    // Runs before Controller(), so an over-long text is refused with E_INVALIDARG even while no
    // controller exists.
    CheckTextLengths(method, args);
    TCVOrderServerForm& form = Controller();
    using namespace typelib;
    switch (method.dispId) {
    case DISPID_Connected:
        args[0] = Variant(form.GetConnected());
        break;
    case DISPID_NewOrder:
        form.NewOrder(args[0], args[1], Int(args[2]), args[3], Int(args[4]), Int(args[5]), Int(args[6]),
                      Int(args[7]), Dbl(args[8]), Int(args[9]), args[10]);
        break;
    case DISPID_CancelOrder:
        form.CancelOrder(Int(args[0]));
        break;
    case DISPID_GetOrderStatus: {
        // These start at zero; whatever the controller leaves in them goes to args[1] to args[3],
        // with found in args[4].
        std::int32_t status = 0, fillSize = 0;
        double fillPrice = 0.0;
        const bool found = form.GetOrderStatus(Int(args[0]), status, fillSize, fillPrice);
        args[1] = Variant(status);
        args[2] = Variant(fillSize);
        args[3] = Variant(fillPrice);
        args[4] = Variant(found);
        break;
    }
    case DISPID_GetPositionSize: {
        std::int32_t posSize = 0;
        const bool found = form.GetPositionSize(args[0], args[1], Int(args[2]), args[3], posSize);
        args[4] = Variant(posSize);
        args[5] = Variant(found);
        break;
    }
    case DISPID_GetPositionInfo: {
        std::int32_t posSize = 0;
        double posCost = 0.0;
        const bool found = form.GetPositionInfo(args[0], args[1], Int(args[2]), args[3], posSize, posCost);
        args[4] = Variant(posSize);
        args[5] = Variant(posCost);
        args[6] = Variant(found);
        break;
    }
    case DISPID_GetAllPositionSpec:
        // The seven lists arrive Empty and are the controller's to fill.
        args[7] = Variant(form.GetAllPositionSpec(args[0], args[1], args[2], args[3], args[4], args[5], args[6]));
        break;
    case DISPID_GetAccountInfo:
        args[1] = Variant(form.GetAccountInfo(args[0]));
        break;
    // Before the controller is Ready the call still succeeds but does nothing; DeleteSymbol,
    // StartStreaming and both depth members follow the same rule.
    case DISPID_AddSymbol:
        if (form.Ready)
            form.AddSymbol(args[0]);
        break;
    case DISPID_DeleteSymbol:
        if (form.Ready)
            form.DeleteSymbol(args[0]);
        break;
    case DISPID_StopStreaming:
        // Before the controller is ready this only clears the streaming flag: the controller's rule.
        form.StopStreaming();
        break;
    case DISPID_StartStreaming:
        if (form.Ready)
            form.StartStreaming();
        break;
    case DISPID_Symbol2LCSymbolEx: {
        double factor = 0.0;
        std::string text;
        form.Symbol2LCSymbolEx(args[0], factor, text);
        args[1] = Variant(factor);
        args[2] = Variant(text);  // a string variant even when empty
        break;
    }
    case DISPID_AddDepthSymbol:
        if (form.Ready)
            form.AddDepthSymbol(args[0]);
        break;
    case DISPID_DeleteDepthSymbol:
        if (form.Ready)
            form.DeleteDepthSymbol(args[0]);
        break;
    // Order processing starts and stops regardless of Ready, unlike the streaming members.
    case DISPID_StartOrderProcessing:
        form.StartOrderProcessing();
        break;
    case DISPID_StopOrderProcessing:
        form.StopOrderProcessing();
        break;
    case DISPID_RequestHistory: {
        // Raises for a symbol with no text form (Null, an array): nothing is queued then.
        const std::string symbol = args[0].ToString();
        form.RequestHistory(symbol, Int(args[1]), Dbl(args[2]), Int(args[3]));
        break;
    }
    case DISPID_CancelRequest:
        form.CancelRequest(Int(args[0]));
        break;
    case DISPID_HeartBeat:
        // Before the controller is ready the heartbeat is queued without an answer: the controller's rule.
        form.HeartBeat(Int(args[0]));
        break;
    case DISPID_GetOrderDetails: {
        // Before the controller is ready it answers not found itself (Status 4, empty texts).
        std::int32_t symType = 0, orderType = 0, orderMod = 0, timeFrame = 0, orderSize = 0, status = 0, fillSize = 0;
        double orderPrice = 0.0, fillPrice = 0.0;
        const bool found = form.GetOrderDetails(Int(args[0]), Int(args[1]), args[2], args[3], args[4], args[5], symType,
                                                orderType, orderMod, timeFrame, orderSize, orderPrice, status,
                                                fillSize, fillPrice);
        args[6] = Variant(symType);
        args[7] = Variant(orderType);
        args[8] = Variant(orderMod);
        args[9] = Variant(timeFrame);
        args[10] = Variant(orderSize);
        args[11] = Variant(orderPrice);
        args[12] = Variant(status);
        args[13] = Variant(fillSize);
        args[14] = Variant(fillPrice);
        args[15] = Variant(found);
        break;
    }
    // A dispatch id missing from this switch raises DISP_E_UNKNOWNNAME naming the member, and no
    // out slot is written.
    default:
        throw OleError(platform::DISP_E_UNKNOWNNAME, std::string("Unknown member ") + method.name);
    }
}

bool StartOrderServerClass(std::string* error)
{
    // A second start while the class is served returns true without making a second factory.
    if (OrderServerClass)
        return true;
    // The factory makes a fresh TOrderServer for each object the bus asks for. The server is
    // published in OrderServerClass only after Start succeeds.
    auto* server = new platform::ComServer(
        QString::fromLatin1(typelib::kOrderServerProgId), typelib::IOrderServer(),
        [] { return std::make_unique<TOrderServer>(); }, QDBusConnection::sessionBus());
    // On failure the server is deleted and OrderServerClass stays null, so a later call can try
    // again.
    if (!server->Start(error)) {
        delete server;
        return false;
    }
    OrderServerClass = server;
    return true;
}

void StopOrderServerClass()
{
    // Deleting null does nothing, so a second stop, or a stop after a failed start, is harmless.
    delete OrderServerClass;
    OrderServerClass = nullptr;
}
