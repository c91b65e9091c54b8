#pragma once
// A plain libdbus sender of quote records: SnapshotUpdateBulk calls to a host object, marshalled
// by hand from docs/wire.md, on a private connection of its own. None of the program's code takes
// part, so its rate is what the bus and the host can carry, the yardstick for the program's feed.
// Like the program's delivery thread it has one call on the bus at a time and builds the next
// call while the last one is answered.
#include <dbus/dbus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace benchplain {

class Sender {
public:
    // Makes an object of the host's class through its factory; Error() says why not.
    explicit Sender(const char* hostName)
    {
        DBusError err;
        dbus_error_init(&err);
        bus_ = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
        if (!bus_) {
            Fail(err);
            return;
        }
        dbus_connection_set_exit_on_disconnect(bus_, false);
        DBusMessage* call = dbus_message_new_method_call(hostName, "/Factory", "Corvalent.IClassFactory", "CreateInstance");
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus_, call, 10000, &err);
        dbus_message_unref(call);
        const char* path = nullptr;
        if (!reply || !dbus_message_get_args(reply, &err, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID)) {
            Fail(err);
        } else {
            // Objects are called at the unique name of the process that made them.
            host_ = dbus_message_get_sender(reply);
            path_ = path;
        }
        if (reply)
            dbus_message_unref(reply);
    }
    ~Sender()
    {
        if (!bus_)
            return;
        if (!path_.empty()) {
            DBusMessage* release = dbus_message_new_method_call(host_.c_str(), path_.c_str(), nullptr, "Release");
            dbus_message_set_no_reply(release, true);
            dbus_connection_send(bus_, release, nullptr);
            dbus_connection_flush(bus_);
            dbus_message_unref(release);
        }
        dbus_connection_close(bus_);
        dbus_connection_unref(bus_);
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    const std::string& Error() const { return error_; }

    // Bulk calls of `perCall` quote records of `fields` fields each (time, last trade price and
    // size, total volume, then bid, ask, their sizes, open, high, low, close: a record as wide as
    // the feed's, up to 12), each for one of `symbols` symbols named prefix + number, until stop;
    // returns the records sent in calls the host answered without an error.
    long Run(const std::atomic<bool>& stop, const std::string& prefix, int symbols, int perCall, int fields = 4)
    {
        static const std::int32_t kIds[] = {0, 15, 16, 6, 11, 12, 13, 14, 1, 2, 3, 4};
        constexpr int kMaxFields = int(sizeof kIds / sizeof kIds[0]);
        fields = std::clamp(fields, 1, kMaxFields);
        ids_.assign(kIds, kIds + fields);
        if (path_.empty())
            return 0;
        long sent = 0, seq = 0;
        DBusPendingCall* pending = nullptr;
        int pendingRecords = 0;
        while (!stop || pending) {
            DBusMessage* next = nullptr;
            if (!stop) {
                next = BulkCall(prefix, symbols, perCall, seq);
                seq += perCall;
            }
            if (pending) {
                dbus_pending_call_block(pending);
                DBusMessage* reply = dbus_pending_call_steal_reply(pending);
                if (reply && dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN)
                    sent += pendingRecords;
                if (reply)
                    dbus_message_unref(reply);
                dbus_pending_call_unref(pending);
                pending = nullptr;
            }
            if (next) {
                if (!dbus_connection_send_with_reply(bus_, next, &pending, 10000) || !pending) {
                    dbus_message_unref(next);
                    break;
                }
                pendingRecords = perCall;
                dbus_message_unref(next);
            }
        }
        return sent;
    }

private:
    void Fail(DBusError& err)
    {
        error_ = dbus_error_is_set(&err) ? std::string(err.name) + ": " + err.message : "no answer";
        dbus_error_free(&err);
    }

    static double NowDays()
    {
        using namespace std::chrono;
        return duration<double>(system_clock::now().time_since_epoch()).count() / 86400.0 + 25569.0;
    }

    // A safe array's payload (a(ii)X) opened inside a variant: the bounds, then X is left open.
    static void OpenArray(DBusMessageIter* variant, DBusMessageIter* payload, const std::vector<std::int32_t>& counts,
                          const char* elementSignature, DBusMessageIter* elements)
    {
        dbus_message_iter_open_container(variant, DBUS_TYPE_STRUCT, nullptr, payload);
        DBusMessageIter bounds;
        dbus_message_iter_open_container(payload, DBUS_TYPE_ARRAY, "(ii)", &bounds);
        for (std::int32_t count : counts) {
            DBusMessageIter bound;
            const std::int32_t lower = 0;
            dbus_message_iter_open_container(&bounds, DBUS_TYPE_STRUCT, nullptr, &bound);
            dbus_message_iter_append_basic(&bound, DBUS_TYPE_INT32, &lower);
            dbus_message_iter_append_basic(&bound, DBUS_TYPE_INT32, &count);
            dbus_message_iter_close_container(&bounds, &bound);
        }
        dbus_message_iter_close_container(payload, &bounds);
        dbus_message_iter_open_container(payload, DBUS_TYPE_ARRAY, elementSignature, elements);
    }

    // One tagged Variant (qv) holding a 1-D array of fixed-size numbers.
    template <class T>
    static void AppendNumbers(DBusMessageIter* into, std::uint16_t type, const char* signature, int dbusType,
                              const char* elementSignature, const std::vector<T>& values)
    {
        DBusMessageIter tagged, variant, payload, elements;
        dbus_message_iter_open_container(into, DBUS_TYPE_STRUCT, nullptr, &tagged);
        dbus_message_iter_append_basic(&tagged, DBUS_TYPE_UINT16, &type);
        dbus_message_iter_open_container(&tagged, DBUS_TYPE_VARIANT, signature, &variant);
        OpenArray(&variant, &payload, {std::int32_t(values.size())}, elementSignature, &elements);
        const T* data = values.data();
        dbus_message_iter_append_fixed_array(&elements, dbusType, &data, int(values.size()));
        dbus_message_iter_close_container(&payload, &elements);
        dbus_message_iter_close_container(&variant, &payload);
        dbus_message_iter_close_container(&tagged, &variant);
        dbus_message_iter_close_container(into, &tagged);
    }

    // SnapshotUpdateBulk(V Rows): Rows a 2-D Variant array (n, 3), first index fastest: all
    // symbols, then all FieldIds, then all Values.
    DBusMessage* BulkCall(const std::string& prefix, int symbols, int n, long seq) const
    {
        DBusMessage* call = dbus_message_new_method_call(host_.c_str(), path_.c_str(), "Corvalent.ICVDataServerCallback",
                                                         "SnapshotUpdateBulk");
        DBusMessageIter args, tagged, variant, payload, elements;
        dbus_message_iter_init_append(call, &args);
        dbus_message_iter_open_container(&args, DBUS_TYPE_STRUCT, nullptr, &tagged);
        const std::uint16_t variantArray = 0x200C;
        dbus_message_iter_append_basic(&tagged, DBUS_TYPE_UINT16, &variantArray);
        dbus_message_iter_open_container(&tagged, DBUS_TYPE_VARIANT, "(a(ii)a(qv))", &variant);
        OpenArray(&variant, &payload, {n, 3}, "(qv)", &elements);
        for (int i = 0; i < n; ++i) {
            const std::string symbol = prefix + std::to_string((seq + i) % symbols);
            const char* text = symbol.c_str();
            const std::uint16_t string = 8;
            DBusMessageIter element, value;
            dbus_message_iter_open_container(&elements, DBUS_TYPE_STRUCT, nullptr, &element);
            dbus_message_iter_append_basic(&element, DBUS_TYPE_UINT16, &string);
            dbus_message_iter_open_container(&element, DBUS_TYPE_VARIANT, "s", &value);
            dbus_message_iter_append_basic(&value, DBUS_TYPE_STRING, &text);
            dbus_message_iter_close_container(&element, &value);
            dbus_message_iter_close_container(&elements, &element);
        }
        for (int i = 0; i < n; ++i)
            AppendNumbers<std::int32_t>(&elements, 0x2003, "(a(ii)ai)", DBUS_TYPE_INT32, "i", ids_);
        std::vector<double> values(ids_.size(), 100.25);
        for (int i = 0; i < n; ++i) {
            values[0] = NowDays();
            if (values.size() > 3)
                values[3] = double(seq + i);
            AppendNumbers<double>(&elements, 0x2005, "(a(ii)ad)", DBUS_TYPE_DOUBLE, "d", values);
        }
        dbus_message_iter_close_container(&payload, &elements);
        dbus_message_iter_close_container(&variant, &payload);
        dbus_message_iter_close_container(&tagged, &variant);
        dbus_message_iter_close_container(&args, &tagged);
        return call;
    }

    DBusConnection* bus_ = nullptr;
    std::string host_, path_, error_;
    std::vector<std::int32_t> ids_{0, 15, 16, 6};
};

} // namespace benchplain
