#pragma once
// The type library CVOrderServerZAD: the dispatch interfaces IOrderServer (the host's) and
// ICVZADEvent (the broker proxy's) with their DISPIDs, and the registration of the program on
// the session bus (an activation file and the interfaces as introspection XML).
#include <string>

#include "platform/ComServer.h"

namespace typelib {

inline constexpr const char* kLibraryName = "CVOrderServerZAD";
inline constexpr const char* kLibraryGuid = "{6F3A9C2E-4B71-4D0A-9E58-2C7B1F04A6D3}";
inline constexpr const char* kOrderServerProgId = "CVOrderServerZAD.RoravIdirar";
inline constexpr const char* kOrderServerClassGuid = "{A1D84F27-5C3B-4E96-8F10-7B2E9D64C5A8}";
inline constexpr const char* kEventProgId = "CVOrderServerZAD.CVZADEvent";
inline constexpr const char* kEventClassGuid = "{3E5B7D19-0A2C-4F83-B6E4-91C8D2F7A054}";
// What the program calls on a host's objects (the factory, the news and data-server members and
// Release), written at registration beside the program's own interfaces for host authors.
inline constexpr const char* kHostInterfaceName = "Corvalent.ICVDataServerCallback";

const platform::ComInterface& IOrderServer();
const platform::ComInterface& ICVZADEvent();

// DISPIDs of IOrderServer, in virtual-table order.
enum OrderServerDispId {
    DISPID_Connected = 1, DISPID_NewOrder, DISPID_CancelOrder, DISPID_GetOrderStatus, DISPID_GetPositionSize,
    DISPID_GetPositionInfo, DISPID_GetAllPositionSpec, DISPID_GetAccountInfo, DISPID_AddSymbol, DISPID_DeleteSymbol,
    DISPID_StopStreaming, DISPID_StartStreaming, DISPID_Symbol2LCSymbolEx, DISPID_AddDepthSymbol,
    DISPID_DeleteDepthSymbol, DISPID_StartOrderProcessing, DISPID_StopOrderProcessing, DISPID_RequestHistory,
    DISPID_CancelRequest, DISPID_HeartBeat, DISPID_GetOrderDetails,
};

// Start modes read from the command line, in the order of precedence.
enum class StartMode { Plain, Com, RegServer, UnregServer };
// A switch counts after "/" or "-", in any letter case; argument 0 (the program) is skipped.
StartMode ParseStartSwitches(int argc, const char* const* argv);

// Where registration goes: $XDG_DATA_HOME (default ~/.local/share) /dbus-1/...
std::string RegistrationDataHome();
std::string ServiceFilePath(const std::string& dataHome);
std::string InterfaceFilePath(const std::string& dataHome, const char* interfaceName);

// Writes the activation file (Exec = the program with -Embedding) and the interface files.
// False with a message on failure; nothing half-written stays behind.
bool RegisterServer(const std::string& dataHome, const std::string& programPath, std::string* error = nullptr);
// Removes them; files that are already gone are not an error.
bool UnregisterServer(const std::string& dataHome, std::string* error = nullptr);

// The start-switch step of the program block: registers or unregisters as the switches say,
// marks a bus-started program. Returns whether the program goes on; when not, exitCode is set.
bool ApplyStartSwitches(int argc, const char* const* argv, const std::string& programPath, int& exitCode);

} // namespace typelib
