#pragma once
// The host's data-server callback interface, called with fixed signatures (docs/wire.md,
// "The data-server callback"). Each host-feed thread makes its own object with
// CoCVDataServerCallback::Create on a bus connection of its own, so a slow host holds up only
// the thread that calls it.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/Variant.h"

inline constexpr const char* DataServerCallbackInterface = "Corvalent.ICVDataServerCallback";

// One record of HistoryUpdate10.
struct THistoryUpdateArgs {
    std::int32_t Tag = 0;
    platform::Variant FieldIds;
    platform::Variant Values;
    std::int32_t RowCount = 0;
    std::int32_t InProgress = 0;
};

// Every method returns an HRESULT: negative is a failure, anything else (S_FALSE too) success.
// A method may also raise OleError, which counts as a failure.
class ICVDataServerCallback {
public:
    virtual ~ICVDataServerCallback() = default;
    virtual platform::HRESULT SnapshotUpdate(const platform::Variant& Symbol, const platform::Variant& FieldIds,
                                             const platform::Variant& Values) = 0;
    virtual platform::HRESULT HistoryUpdate(std::int32_t Tag, const platform::Variant& FieldIds,
                                            const platform::Variant& Values, std::int32_t RowCount,
                                            std::int32_t InProgress) = 0;
    virtual platform::HRESULT DepthUpdate(const platform::Variant& Symbol, const platform::Variant& FieldIds,
                                          const platform::Variant& Values) = 0;
    // Symbol, FieldIds and Values of the first record, then of the second, ... to the tenth.
    virtual platform::HRESULT SnapshotUpdate10(const std::array<platform::Variant, 30>& Args) = 0;
    virtual platform::HRESULT DepthUpdate10(const std::array<platform::Variant, 30>& Args) = 0;
    virtual platform::HRESULT HistoryUpdate10(const std::array<THistoryUpdateArgs, 10>& Args) = 0;
    // A 2-D array of Variant, rows 0..n-1 by columns 0..2: Symbol, FieldIds, Values.
    virtual platform::HRESULT SnapshotUpdateBulk(const platform::Variant& Rows) = 0;
    // The host process that serves the object (its bus connection): objects of one process share
    // what they have been sent. Empty when unknown.
    virtual std::string Peer() const { return {}; }
};
using ICVDataServerCallbackPtr = std::shared_ptr<ICVDataServerCallback>;

namespace CoCVDataServerCallback {

// Makes a host object through the factory of "Corvalent.CVDataServerCallback" on a new bus
// connection owned by the object. Raises OleError: REGDB_E_CLASSNOTREG when no program serves
// the name, RPC_E_TIMEOUT when the factory does not answer in time, E_NOINTERFACE when the
// object does not offer the interface, CO_E_SERVER_EXEC_FAILURE for any other failure.
ICVDataServerCallbackPtr Create();

// Test seam: objects are made by this function instead (nullptr restores the bus).
using Factory = std::function<ICVDataServerCallbackPtr()>;
void SetFactory(Factory factory);

} // namespace CoCVDataServerCallback
