#pragma once
// A plain libdbus host: the host's class ("Corvalent.CVDataServerCallback": its factory, objects,
// their introspection, the data-server members and the news methods) served on a private
// connection by a thread of its own, unmarshalled by hand from docs/wire.md. None of the
// program's code takes part and it does no more work per record than a benchmark needs (count it
// by the prefix of its symbol, read the time of a trade record), so it is not what limits a sender:
// a sender compared against another through it is compared by what it can send.
#include <dbus/dbus.h>

#include "HostInterfaceXml.h"
#include "marketdata/FieldIds.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace benchplain {

class Receiver {
public:
    // What a record is, by the prefix of its symbol: the stream-start marker ('#'), the plain
    // sender's (rawPrefix) or the program's.
    std::atomic<long> feedRecords{0}, rawRecords{0}, markers{0};
    // The fields those records carried (their FieldIds), so senders of records of different
    // widths compare by what they carry as well as by records.
    std::atomic<long> feedFields{0}, rawFields{0};
    // While set, the time from a trade record's own time (field 0) to its receipt, in ms, of
    // records that carry a last trade price but no open (the stamp of the broker's event).
    std::atomic<bool> measuring{false};

    // onFilled(refId) for every "OnOrderStatusUpdate" with the status given.
    Receiver(std::string rawPrefix, std::int32_t filledStatus,
             std::function<void(std::int32_t)> onFilled)
        : raw_(std::move(rawPrefix)), filledStatus_(filledStatus),
          onFilled_(std::move(onFilled))
    {
        latencyMs_.reserve(1 << 22);
    }
    ~Receiver() { Stop(); }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // Claims the name and serves it until Stop; Error() says why not.
    bool Start(const char* name)
    {
        DBusError err;
        dbus_error_init(&err);
        bus_ = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
        if (!bus_)
            return Fail(err);
        dbus_connection_set_exit_on_disconnect(bus_, false);
        const int owned = dbus_bus_request_name(bus_, name, DBUS_NAME_FLAG_DO_NOT_QUEUE, &err);
        if (owned != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
            return Fail(err);
        thread_ = std::thread([this] {
            while (!stop_) {
                dbus_connection_read_write(bus_, 20);
                while (DBusMessage* m = dbus_connection_pop_message(bus_)) {
                    Handle(m);
                    dbus_message_unref(m);
                }
            }
        });
        return true;
    }
    void Stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (bus_) {
            dbus_connection_close(bus_);
            dbus_connection_unref(bus_);
            bus_ = nullptr;
        }
    }
    const std::string& Error() const { return error_; }
    std::vector<double> Latencies()
    {
        std::lock_guard lock(latencyLock_);
        return latencyMs_;
    }

private:
    bool Fail(DBusError& err)
    {
        error_ = dbus_error_is_set(&err) ? std::string(err.name) + ": " + err.message : "the name is taken";
        dbus_error_free(&err);
        return false;
    }

    static double NowDays()
    {
        using namespace std::chrono;
        return duration<double>(system_clock::now().time_since_epoch()).count() / 86400.0 + 25569.0;
    }

    void Reply(DBusMessage* call, int type = DBUS_TYPE_INVALID, const void* value = nullptr)
    {
        if (dbus_message_get_no_reply(call))
            return;
        DBusMessage* reply = dbus_message_new_method_return(call);
        if (type != DBUS_TYPE_INVALID)
            dbus_message_append_args(reply, type, value, DBUS_TYPE_INVALID);
        dbus_connection_send(bus_, reply, nullptr);
        dbus_message_unref(reply);
    }

    // At a tagged Variant (qv) whose value is a safe array (a(ii)X): into X's elements; false when
    // it is none.
    static bool ArrayElements(DBusMessageIter* tagged, DBusMessageIter* elements)
    {
        if (dbus_message_iter_get_arg_type(tagged) != DBUS_TYPE_STRUCT)
            return false;
        DBusMessageIter qv, variant, payload;
        dbus_message_iter_recurse(tagged, &qv);
        if (!dbus_message_iter_next(&qv) || dbus_message_iter_get_arg_type(&qv) != DBUS_TYPE_VARIANT)
            return false;
        dbus_message_iter_recurse(&qv, &variant);
        if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_STRUCT)
            return false;
        dbus_message_iter_recurse(&variant, &payload);
        if (!dbus_message_iter_next(&payload) || dbus_message_iter_get_arg_type(&payload) != DBUS_TYPE_ARRAY)
            return false;
        dbus_message_iter_recurse(&payload, elements);
        return true;
    }

    // The text of a tagged String Variant, or "".
    static const char* Text(DBusMessageIter* tagged)
    {
        DBusMessageIter qv, variant;
        dbus_message_iter_recurse(tagged, &qv);
        dbus_message_iter_next(&qv);
        dbus_message_iter_recurse(&qv, &variant);
        const char* text = "";
        if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_STRING)
            dbus_message_iter_get_basic(&variant, &text);
        return text;
    }

    // One record: its symbol, FieldIds and Values, each at its tagged Variant.
    void Record(DBusMessageIter* symbol, DBusMessageIter* ids, DBusMessageIter* values, double nowDays)
    {
        const char* text = Text(symbol);
        if (text[0] == '#') {
            ++markers;
            return;
        }
        DBusMessageIter idItems, valueItems;
        const std::int32_t* id = nullptr;
        int n = 0;
        if (ArrayElements(ids, &idItems) && dbus_message_iter_get_arg_type(&idItems) == DBUS_TYPE_INT32)
            dbus_message_iter_get_fixed_array(&idItems, &id, &n);
        if (std::strncmp(text, raw_.c_str(), raw_.size()) == 0) {
            ++rawRecords;
            rawFields += n;
            return;
        }
        ++feedRecords;
        feedFields += n;
        if (!measuring)
            return;
        if (!ArrayElements(values, &valueItems) || dbus_message_iter_get_arg_type(&valueItems) != DBUS_TYPE_DOUBLE)
            return;
        const double* value = nullptr;
        int m = 0;
        dbus_message_iter_get_fixed_array(&valueItems, &value, &m);
        if (n == 0 || m == 0 || std::find(id, id + n, fieldid::LastTradePrice) == id + n ||
            std::find(id, id + n, fieldid::Open) != id + n)
            return;
        std::lock_guard lock(latencyLock_);
        if (latencyMs_.size() < latencyMs_.capacity())
            latencyMs_.push_back((nowDays - value[0]) * 86400000.0);
    }

    // SnapshotUpdate and the other calls of triples: Symbol, FieldIds, Values, ...
    void Triples(DBusMessage* call)
    {
        DBusMessageIter args;
        if (!dbus_message_iter_init(call, &args))
            return;
        const double now = NowDays();
        for (;;) {
            DBusMessageIter symbol = args, ids, values;
            if (!dbus_message_iter_next(&args))
                return;
            ids = args;
            if (!dbus_message_iter_next(&args))
                return;
            values = args;
            Record(&symbol, &ids, &values, now);
            if (!dbus_message_iter_next(&args))
                return;
        }
    }

    // SnapshotUpdateBulk(V Rows): n symbols, then n FieldIds, then n Values.
    void Bulk(DBusMessage* call)
    {
        DBusMessageIter args, qv, variant, payload, bounds, bound, elements;
        if (!dbus_message_iter_init(call, &args) || dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_STRUCT)
            return;
        dbus_message_iter_recurse(&args, &qv);
        dbus_message_iter_next(&qv);
        dbus_message_iter_recurse(&qv, &variant);
        dbus_message_iter_recurse(&variant, &payload);
        dbus_message_iter_recurse(&payload, &bounds);
        dbus_message_iter_recurse(&bounds, &bound);
        std::int32_t lower = 0, n = 0;
        dbus_message_iter_get_basic(&bound, &lower);
        dbus_message_iter_next(&bound);
        dbus_message_iter_get_basic(&bound, &n);
        dbus_message_iter_next(&payload);
        dbus_message_iter_recurse(&payload, &elements);
        std::vector<DBusMessageIter> at(std::size_t(n) * 3);
        for (std::size_t i = 0; i < at.size(); ++i) {
            at[i] = elements;
            dbus_message_iter_next(&elements);
        }
        const double now = NowDays();
        for (std::size_t i = 0; i < std::size_t(n); ++i)
            Record(&at[i], &at[i + std::size_t(n)], &at[i + 2 * std::size_t(n)], now);
    }

    // Declares its objects from the host interface file the program ships.
    static std::string Xml(const char* path)
    {
        if (std::strcmp(path, "/Factory") == 0 || std::strncmp(path, "/Instance/", 10) == 0)
            return HostInterfaceXml;
        return "<node/>\n";
    }

    void Handle(DBusMessage* m)
    {
        if (dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_METHOD_CALL)
            return;
        const char* member = dbus_message_get_member(m);
        const char* path = dbus_message_get_path(m);
        if (!member || !path)
            return;
        const std::int32_t ok = 0;
        if (std::strcmp(member, "SnapshotUpdateBulk") == 0) {
            Bulk(m);
            Reply(m, DBUS_TYPE_INT32, &ok);
        } else if (std::strcmp(member, "SnapshotUpdate") == 0 || std::strcmp(member, "SnapshotUpdate10") == 0) {
            Triples(m);
            Reply(m, DBUS_TYPE_INT32, &ok);
        } else if (std::strncmp(member, "Depth", 5) == 0 || std::strncmp(member, "History", 7) == 0) {
            Reply(m, DBUS_TYPE_INT32, &ok);
        } else if (std::strcmp(member, "CreateInstance") == 0) {
            const std::string made = "/Instance/" + std::to_string(++objects_);
            const char* p = made.c_str();
            Reply(m, DBUS_TYPE_OBJECT_PATH, &p);
        } else if (std::strcmp(member, "Introspect") == 0) {
            const std::string xml = Xml(path);
            const char* x = xml.c_str();
            Reply(m, DBUS_TYPE_STRING, &x);
        } else if (std::strcmp(member, "OnOrderStatusUpdate") == 0) {
            dbus_int32_t refId = 0, status = 0;
            dbus_bool_t found = false;
            if (dbus_message_get_args(m, nullptr, DBUS_TYPE_INT32, &refId, DBUS_TYPE_BOOLEAN, &found, DBUS_TYPE_INT32,
                                      &status, DBUS_TYPE_INVALID) &&
                status == filledStatus_ && onFilled_)
                onFilled_(refId);
            Reply(m);
        } else {
            Reply(m);   // Release, Ping and the other news
        }
    }

    std::string raw_;
    std::int32_t filledStatus_;
    std::function<void(std::int32_t)> onFilled_;
    DBusConnection* bus_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::string error_;
    long objects_ = 0;
    std::mutex latencyLock_;
    std::vector<double> latencyMs_;
};

} // namespace benchplain
