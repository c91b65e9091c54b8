/* An example host of the order server in C on GLib's GDBus, written from docs/wire.md: one thread,
 * one main loop. It declares its objects from the host interface file that the order server ships
 * (Corvalent.ICVDataServerCallback.xml, compiled in), and starts its work where a GDBus program
 * naturally does: in the bus-acquired callback, which runs before its name is owned. So it calls
 * StartOrderProcessing while nobody owns Corvalent.CVDataServerCallback yet.
 *
 * Steps: a market order with its news, a limit order and its cancel, positions, quotes and depth,
 * minute history with its end record, a stream restart. Each step prints one line; the exit code
 * is 0 when every step worked, 1 when one did not, 2 when the program is not there or not logged in.
 *
 *     gdbus-host [--symbol ESZ5] [--depth-symbol CLF6] [--account SIM-10001]
 *                [--login-wait SECONDS] [--wait-scale FACTOR] [--own-name-first]
 *
 * --own-name-first starts the work only once the name is owned, as docs/wire.md advises.
 *
 * Calls to the server are plain blocking calls; the program's calls to this host (its factory, the
 * news, the data) are served whenever the host waits for something, between its own calls.
 */
#include <gio/gio.h>
#include <string.h>

#include "host_interface_xml.h"

/* Names of the order server on the bus: its bus name, the factory interface called at /Factory by
   start_work, the interface of the object CreateInstance returns, and the interface that receives
   Release at the end. */
#define SERVER "CVOrderServerZAD.RoravIdirar"
#define SERVER_FACTORY "CVOrderServerZAD.IClassFactory"
#define SERVER_IFACE "CVOrderServerZAD.IOrderServer"
#define SERVER_UNKNOWN "CVOrderServerZAD.IUnknown"
/* Names this host serves: HOST is the bus name owned in main, HOST_FACTORY is served at /Factory,
   and the other two interfaces are registered on each object that factory_call makes. */
#define HOST "Corvalent.CVDataServerCallback"
#define HOST_FACTORY "Corvalent.IClassFactory"
#define HOST_IFACE "Corvalent.ICVDataServerCallback"
#define HOST_UNKNOWN "Corvalent.IUnknown"

/* Codes of docs/wire.md, "Order codes", and Variant type numbers, "Values". */
enum { BUY = 0, MARKET = 0, LIMIT = 1, DAY = 0, FUTURE = 1 };
/* Order statuses compared against order_status(), and the bar kind passed to RequestHistory. */
enum { OPEN = 0, FILLED = 1, CANCELLED = 3, MINUTE = 1 };
/* Variant type numbers as in COM: 0x2000 is the array flag, so 0x2003 is an array of 4-byte
   integers (3) and 0x200C an array of Variants (12). */
enum { VT_BSTR = 8, VT_ARRAY_I4 = 0x2003, VT_ARRAY_VARIANT = 0x200C };

/* Filled by GOption in main; main gives each string a default when its option is absent. */
static gchar *opt_symbol = NULL, *opt_depth_symbol = NULL, *opt_account = NULL;
static gdouble opt_login_wait = 30.0, opt_wait_scale = 1.0;
static gboolean opt_own_name_first = FALSE;

/* Shared by every handler: bus is set in bus_acquired, node in main before the name is owned, and
   server_path by start_work, which must succeed before any call() is made. */
static GDBusConnection *bus;
static GDBusNodeInfo *node;
static GMainLoop *loop;
static gchar *server_path;
/* Stays 2 until the login is seen, becomes 1 in run(), and 0 only when run() reaches its end. */
static int exit_status = 2;

/* What the program sent. */
#define MAX_ORDERS 8
/* Slots in objects[]: at most this many host objects live at once, and factory_call refuses more. */
#define MAX_OBJECTS 64
/* One slot per order reference; a slot with updates == 0 is free, and slots fill front to back in
   the order news arrives. */
static struct { gint ref, updates, status, fill_size; gdouble fill_price; } orders[MAX_ORDERS];
static gboolean have_position;
static gint position_size;
/* Counters of the program's calls, read by run() to wait and printed by run_once. */
static gint markers, quotes, depth, order_updates, position_updates;
/* Minute-history state: only records whose tag equals tag count, and ended turns TRUE on the first
   record that is no longer in progress. */
static struct { gint tag, records, rows; gboolean ended; } history;
/* Live host objects: a NULL path marks a free slot, and ids holds the two registrations of that
   path so that release() can undo both. */
static struct { gchar *path; guint ids[2]; } objects[MAX_OBJECTS];

/* Keeps the latest news of an order in the first slot that already holds ref, or in the first free
   slot met before it. Because slots are taken front to back, a ref never sits after a free slot.
   When all eight slots hold other refs, the news is dropped. */
static void order_news(gint ref, gint status, gint fill_size, gdouble fill_price)
{
    for (int i = 0; i < MAX_ORDERS; i++) {
        if (orders[i].ref == ref || orders[i].updates == 0) {
            orders[i].ref = ref;
            orders[i].updates++;
            orders[i].status = status;
            orders[i].fill_size = fill_size;
            orders[i].fill_price = fill_price;
            return;
        }
    }
}

/* The last status received for ref, or -1 when no news of it has arrived; run() waits on >= 0 to
   see a first news. */
static gint order_status(gint ref)
{
    for (int i = 0; i < MAX_ORDERS; i++)
        if (orders[i].updates && orders[i].ref == ref)
            return orders[i].status;
    return -1;
}

/* ---- Variants: a (qv) is a type number and its payload ----------------------------------------- */

static GVariant *V(const gchar *text)
{
    /* Builds a String Variant, type number 8 with a string payload, the (qv) shape that every
       symbol and account argument takes. */
    return g_variant_new("(qv)", (guint16)VT_BSTR, g_variant_new_string(text));
}

/* The text of a String Variant, or NULL. */
static const gchar *variant_text(GVariant *v)
{
    /* The type number decides how the payload is read: a text is returned only when it says String
       and the payload really is a string. */
    guint16 type;
    g_autoptr(GVariant) payload = NULL;
    g_variant_get(v, "(qv)", &type, &payload);
    return type == VT_BSTR && g_variant_is_of_type(payload, G_VARIANT_TYPE_STRING)
        ? g_variant_get_string(payload, NULL) /* kept alive by v */
        : NULL;
}

/* Tells whether a FieldIds Variant lists id. It must be an integer array whose payload is (bounds,
   elements), and child 1, the elements, is scanned as a fixed array of 32-bit integers. Any other
   shape counts as not listed. */
static gboolean has_field(GVariant *field_ids, gint id)
{
    guint16 type;
    g_autoptr(GVariant) payload = NULL;
    g_variant_get(field_ids, "(qv)", &type, &payload);
    if (type != VT_ARRAY_I4 || !g_variant_is_of_type(payload, G_VARIANT_TYPE("(a(ii)ai)")))
        return FALSE;
    g_autoptr(GVariant) ids = g_variant_get_child_value(payload, 1);
    gsize n = 0;
    const gint32 *elements = g_variant_get_fixed_array(ids, &n, sizeof(gint32));
    for (gsize i = 0; i < n; i++)
        if (elements[i] == id)
            return TRUE;
    return FALSE;
}

/* One quote, contract specification or depth record. */
static void take_record(GVariant *symbol, GVariant *field_ids, GVariant *values)
{
    const gchar *name = variant_text(symbol);
    /* A symbol that is not a String Variant is ignored. */
    if (!name)
        return;
    /* Each record counts at most once. A record named by the marker string counts as a marker
       whatever its fields. Otherwise it counts as depth when it is the depth symbol with field id
       41, or as a quote when it is the main symbol with field id 4 or 15. */
    if (strcmp(name, "##ZAD##") == 0)
        markers++;
    else if (strcmp(name, opt_depth_symbol) == 0 && has_field(field_ids, 41))
        depth++;
    else if (strcmp(name, opt_symbol) == 0 && (has_field(field_ids, 4) || has_field(field_ids, 15)))
        quotes++;
}

/* Counts one history record of the request run() made and ignores other tags. Example: records of
   60 and 30 rows, the second not in progress, leave records 2, rows 90 and ended TRUE. */
static void take_history(gint tag, gint row_count, gint in_progress)
{
    if (tag != history.tag)
        return;
    history.records++;
    history.rows += row_count;
    if (!in_progress)
        history.ended = TRUE;
}

/* ---- The host's objects ------------------------------------------------------------------------- */

static void object_call(GDBusConnection *connection, const gchar *sender, const gchar *path, const gchar *iface,
                        const gchar *method, GVariant *params, GDBusMethodInvocation *invocation, gpointer data);
/* Vtable shared by every object factory_call registers; it handles method calls only, with no
   property handlers. */
static const GDBusInterfaceVTable object_vtable = {object_call, NULL, NULL, {0}};

/* Answers any method call on /Factory by making a new object and returning its path. The serial
   only grows, so paths are never reused even when slots are; the third call gives /Callback/3. The
   object is registered under both host interfaces with one vtable, so object_call sees calls on
   either. */
static void factory_call(GDBusConnection *connection, const gchar *sender, const gchar *path, const gchar *iface,
                         const gchar *method, GVariant *params, GDBusMethodInvocation *invocation, gpointer data)
{
    static int serial = 0;
    int slot = 0;
    while (slot < MAX_OBJECTS && objects[slot].path)
        slot++;
    /* With every slot taken, the program gets a D-Bus error instead of a path. */
    if (slot == MAX_OBJECTS) {
        g_dbus_method_invocation_return_dbus_error(invocation, "Corvalent.Error.Full", "too many objects");
        return;
    }
    gchar *object = g_strdup_printf("/Callback/%d", ++serial);
    const gchar *names[2] = {HOST_IFACE, HOST_UNKNOWN};
    for (int i = 0; i < 2; i++)
        objects[slot].ids[i] = g_dbus_connection_register_object(
            connection, object, g_dbus_node_info_lookup_interface(node, names[i]), &object_vtable, NULL, NULL, NULL);
    /* The slot is marked used only after both registrations, and it owns the string from
       g_strdup_printf until release() frees it. */
    objects[slot].path = object;
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", object));
}

/* Undoes both registrations of the object at path and frees its slot for reuse by factory_call. */
static void release(GDBusConnection *connection, const gchar *path)
{
    for (int i = 0; i < MAX_OBJECTS; i++) {
        if (objects[i].path && strcmp(objects[i].path, path) == 0) {
            g_dbus_connection_unregister_object(connection, objects[i].ids[0]);
            g_dbus_connection_unregister_object(connection, objects[i].ids[1]);
            g_clear_pointer(&objects[i].path, g_free);
        }
    }
}

static void object_call(GDBusConnection *connection, const gchar *sender, const gchar *path, const gchar *iface,
                        const gchar *method, GVariant *params, GDBusMethodInvocation *invocation, gpointer data)
{
    /* Set for the data members, whose reply carries an HRESULT; the news members leave it FALSE. */
    gboolean feed = FALSE;
    if (strcmp(method, "Release") == 0) {
        /* The reply is queued before the object is unregistered, so the caller is answered by the
           path it called. */
        g_dbus_method_invocation_return_value(invocation, NULL);
        release(connection, path);
        return;
    } else if (strcmp(method, "OnOrderStatusUpdate") == 0) {
        gint ref, status, fill_size;
        gboolean found;
        gdouble fill_price;
        /* Order news arrives as reference, a found flag that is not used here, status, filled size
           and price. */
        g_variant_get(params, "(ibiid)", &ref, &found, &status, &fill_size, &fill_price);
        order_news(ref, status, fill_size, fill_price);
        order_updates++;
    } else if (strcmp(method, "OnPositionInfoUpdate") == 0) {
        const gchar *symbol;
        gint size;
        /* NULL skips the arguments that are not needed. Only the symbol and size are kept, and
           only news of the main symbol sets the position that run() compares with GetPositionSize. */
        g_variant_get(params, "(&s&si&sid&s)", &symbol, NULL, NULL, NULL, &size, NULL, NULL);
        position_updates++;
        if (strcmp(symbol, opt_symbol) == 0) {
            have_position = TRUE;
            position_size = size;
        }
    } else if (strcmp(method, "SnapshotUpdate") == 0 || strcmp(method, "DepthUpdate") == 0 ||
               strcmp(method, "SnapshotUpdate10") == 0 || strcmp(method, "DepthUpdate10") == 0) {
        /* Arguments come in triples of symbol, FieldIds and Values; k + 2 < n stops before an
           incomplete trailing triple, so 7 arguments give two records. */
        gsize n = g_variant_n_children(params);
        for (gsize k = 0; k + 2 < n; k += 3) {
            g_autoptr(GVariant) symbol = g_variant_get_child_value(params, k);
            g_autoptr(GVariant) ids = g_variant_get_child_value(params, k + 1);
            g_autoptr(GVariant) values = g_variant_get_child_value(params, k + 2);
            take_record(symbol, ids, values);
        }
        feed = TRUE;
    } else if (strcmp(method, "HistoryUpdate") == 0 || strcmp(method, "HistoryUpdate10") == 0) {
        /* Records come in groups of five arguments: the tag first, the row count fourth and the
           in-progress flag fifth; a trailing partial group is skipped. */
        gsize n = g_variant_n_children(params);
        for (gsize k = 0; k + 4 < n; k += 5) {
            gint tag, rows, in_progress;
            g_variant_get_child(params, k, "i", &tag);
            g_variant_get_child(params, k + 3, "i", &rows);
            g_variant_get_child(params, k + 4, "i", &in_progress);
            take_history(tag, rows, in_progress);
        }
        feed = TRUE;
    } else if (strcmp(method, "SnapshotUpdateBulk") == 0) {
        /* A 2-D Variant array (0, n) x (0, 3), first index fastest: n symbols, n FieldIds, n Values. */
        g_autoptr(GVariant) rows = g_variant_get_child_value(params, 0);
        guint16 type;
        g_autoptr(GVariant) payload = NULL;
        g_variant_get(rows, "(qv)", &type, &payload);
        /* Only a Variant array whose payload is (bounds, elements) is read, and any other shape
           still gets the S_OK reply. */
        if (type == VT_ARRAY_VARIANT && g_variant_is_of_type(payload, G_VARIANT_TYPE("(a(ii)a(qv))"))) {
            gint lower, count;
            g_autoptr(GVariant) bounds = g_variant_get_child_value(payload, 0);
            g_autoptr(GVariant) elements = g_variant_get_child_value(payload, 1);
            /* The first bound pair gives the lower bound and the count n of symbols. */
            g_variant_get_child(bounds, 0, "(ii)", &lower, &count);
            /* The elements hold n symbols, then n FieldIds, then n Values, so record i takes
               children i, n + i and 2n + i; with n = 2, the second record reads children 1, 3 and
               5. The size check skips every record when fewer than 3n elements arrived. */
            for (gint i = 0; i < count && (gsize)(3 * count) <= g_variant_n_children(elements); i++) {
                g_autoptr(GVariant) symbol = g_variant_get_child_value(elements, i);
                g_autoptr(GVariant) ids = g_variant_get_child_value(elements, count + i);
                g_autoptr(GVariant) values = g_variant_get_child_value(elements, 2 * count + i);
                take_record(symbol, ids, values);
            }
        }
        feed = TRUE;
    }
    /* The data-server members answer an HRESULT (S_OK); the news members answer nothing. */
    g_dbus_method_invocation_return_value(invocation, feed ? g_variant_new("(i)", 0) : NULL);
}

/* Vtable of /Factory, registered in bus_acquired. */
static const GDBusInterfaceVTable factory_vtable = {factory_call, NULL, NULL, {0}};

/* ---- Calls to the order server ------------------------------------------------------------------ */

static GVariant *call(const gchar *member, GVariant *params, GError **error)
{
    /* Blocking call to the object start_work obtained, with a 30 s timeout; no reply type is
       given, so the reply shape is checked where it is read. */
    return g_dbus_connection_call_sync(bus, SERVER, server_path, SERVER_IFACE, member, params, NULL,
                                       G_DBUS_CALL_FLAGS_NONE, 30000, NULL, error);
}

/* A call whose answer is not needed; a failure ends the run. */
static gboolean call_ok(const gchar *member, GVariant *params)
{
    /* Prints the error and gives FALSE when no reply came; a reply that did come is dropped by the
       autoptr. */
    g_autoptr(GError) error = NULL;
    g_autoptr(GVariant) reply = call(member, params, &error);
    if (!reply)
        g_print("FAILED: %s: %s\n", member, error->message);
    return reply != NULL;
}

/* Timeout callback of serve(): it flags that it fired and removes its own source, so serve() must
   not remove it again. */
static gboolean wake(gpointer fired)
{
    *(gboolean *)fired = TRUE;
    return G_SOURCE_REMOVE;
}

/* Serves the program's calls for up to `ms` milliseconds (less when one arrives). */
static void serve(guint ms)
{
    gboolean fired = FALSE;
    /* The timeout makes the blocking iteration below return within ms even when the program sends
       nothing. */
    guint source = g_timeout_add(ms, wake, &fired);
    /* Blocks until at least one source is dispatched, whether a program call or the timeout, then
       drains whatever else is ready without blocking. */
    g_main_context_iteration(NULL, TRUE);
    while (g_main_context_pending(NULL))
        g_main_context_iteration(NULL, FALSE);
    /* fired is set only when the timeout ran. Otherwise the source is still attached, and removing
       it keeps wake() from writing to this stack frame after serve() returns. */
    if (!fired)
        g_source_remove(source);
}

/* Serves the program's calls until `cond` holds or `seconds` (scaled) have passed. */
#define WAIT(cond, seconds, what)                                                                   \
    do {                                                                                            \
        gint64 deadline_ = g_get_monotonic_time() + (gint64)((seconds) * opt_wait_scale * 1e6);    \
        while (!(cond)) {                                                                           \
            if (g_get_monotonic_time() > deadline_) {                                               \
                g_print("FAILED: no %s within %g s\n", what, (seconds) * opt_wait_scale);           \
                return FALSE;                                                                       \
            }                                                                                       \
            serve(100);                                                                             \
        }                                                                                           \
    } while (0)

/* Buys size contracts of the main symbol as a future day order, with modifier MARKET or LIMIT and
   a price (0.0 for the market order); ref is the reference the news carries back, and the empty
   String Variants fill the arguments this host leaves blank. */
static gboolean new_order(gint modifier, gint size, gdouble price, gint ref)
{
    return call_ok("NewOrder", g_variant_new("(@(qv)@(qv)i@(qv)iiiidi@(qv))", V(opt_symbol), V(""), FUTURE, V(""),
                                             BUY, DAY, modifier, size, price, ref, V(opt_account)));
}

static gboolean logged_in(void)
{
    /* The wait is login_wait stretched by wait_scale: 30 s with a scale of 2 allows about 60 s,
       with one Connected poll per second of serving. */
    gint64 deadline = g_get_monotonic_time() + (gint64)(opt_login_wait * opt_wait_scale * 1e6);
    for (;;) {
        gboolean connected = FALSE;
        g_autoptr(GError) error = NULL;
        g_autoptr(GVariant) reply = call("Connected", NULL, &error);
        /* A failed Connected call means the server itself did not answer, so no further waiting is
           done. */
        if (!reply) {
            g_print("FAILED: Connected: %s\n", error->message);
            return FALSE;
        }
        g_variant_get(reply, "(b)", &connected);
        if (connected)
            return TRUE;
        if (g_get_monotonic_time() > deadline)
            return FALSE;
        /* With "Auto Connect" on, an order request asks for a login when there is none. */
        g_autoptr(GVariant) ask = call("GetOrderStatus", g_variant_new("(i)", 0), NULL);
        /* Serving between polls lets the program's calls to the host through while the login goes
           on. */
        serve(1000);
    }
}

static gboolean run(void)
{
    /* Order references and the history tag come from the clock, so repeated runs use new numbers.
       At a time whose seconds mod 100000 are 12345, base is 123453, the market order 123454, the
       limit order 123455 and the history tag 123460. */
    const gint base = (gint)(g_get_real_time() / G_USEC_PER_SEC % 100000) * 10 + 3;
    const gint market = base + 1, limit = base + 2;

    if (!logged_in()) {
        g_print("the order server is not logged in to its broker (docs/wire.md, \"Logging in without a display\")\n");
        return FALSE;
    }
    g_print("ok: logged in\n");
    /* From here a failure exits with 1 instead of 2. */
    exit_status = 1;

    /* StartOrderProcessing was called before the name was owned: the news reaches us all the same. */
    if (!new_order(MARKET, 2, 0.0, market))
        return FALSE;
    /* WAIT serves the program while it polls, and returns FALSE from run() when time runs out. */
    WAIT(order_status(market) == FILLED, 30, "Filled news of the market order");
    g_print("ok: market buy %d filled\n", market);

    if (!new_order(LIMIT, 1, 1.0, limit))
        return FALSE;
    /* Any news of the limit order ends this wait; the next line then requires its status to be
       open. */
    WAIT(order_status(limit) >= 0, 30, "news of the limit order");
    if (order_status(limit) != OPEN) {
        g_print("FAILED: the limit order is not open: status %d\n", order_status(limit));
        return FALSE;
    }
    if (!call_ok("CancelOrder", g_variant_new("(i)", limit)))
        return FALSE;
    WAIT(order_status(limit) == CANCELLED, 30, "Cancelled news of the limit order");
    g_print("ok: limit buy %d open, then cancelled\n", limit);

    /* The first GetAllPositionSpec makes the program ask for the account the position questions use. */
    WAIT(have_position, 30, "position news");
    /* GetAllPositionSpec comes only after position news of the symbol arrived, so position_size
       holds a value to compare. */
    if (!call_ok("GetAllPositionSpec", NULL))
        return FALSE;
    gint size = 0;
    gboolean found = FALSE;
    /* GetPositionSize is polled for up to 10 scaled seconds until it reports the symbol found,
       with 100 ms of serving between tries; a failed call leaves found FALSE and is tried again. */
    gint64 deadline = g_get_monotonic_time() + (gint64)(10 * opt_wait_scale * 1e6);
    while (!found && g_get_monotonic_time() < deadline) {
        g_autoptr(GVariant) reply = call("GetPositionSize", g_variant_new("(@(qv)@(qv)i@(qv))", V(opt_symbol), V(""),
                                                                           FUTURE, V("")), NULL);
        if (reply)
            g_variant_get(reply, "(ib)", &size, &found);
        if (!found)
            serve(100);
    }
    /* The answer must match the size from the latest position news of the symbol. */
    if (!found || size != position_size) {
        g_print("FAILED: GetPositionSize answered %d (found %d); the news said %d\n", size, found, position_size);
        return FALSE;
    }
    g_print("ok: position %s %d (news and GetPositionSize agree)\n", opt_symbol, size);

    /* Quotes and depth: start the stream first, then subscribe. */
    gint seen_markers = markers;
    /* StartStreaming comes before the subscriptions, and the marker count taken just before lets
       the wait see only a marker from this start. */
    if (!call_ok("StartStreaming", NULL) || !call_ok("AddSymbol", g_variant_new("(@(qv))", V(opt_symbol))) ||
        !call_ok("AddDepthSymbol", g_variant_new("(@(qv))", V(opt_depth_symbol))))
        return FALSE;
    WAIT(markers > seen_markers, 20, "stream-start marker");
    WAIT(quotes > 0, 30, "quote");
    WAIT(depth > 0, 30, "depth");
    g_print("ok: %d quote records of %s, %d depth records of %s\n", quotes, opt_symbol, depth, opt_depth_symbol);

    /* Today's minute bars (a local day), while the stream runs. */
    g_autoptr(GDateTime) now = g_date_time_new_now_local();
    /* RequestHistory takes the day as a count of days from the epoch set below, so today's local
       date is turned into that number. */
    GDate today, epoch;
    g_date_set_dmy(&today, (GDateDay)g_date_time_get_day_of_month(now), (GDateMonth)g_date_time_get_month(now),
                   (GDateYear)g_date_time_get_year(now));
    g_date_set_dmy(&epoch, 30, G_DATE_DECEMBER, 1899);
    /* A tag distinct from both order references, so take_history counts only this request's
       records. */
    history.tag = base + 7;
    if (!call_ok("RequestHistory", g_variant_new("(@(qv)idi)", V(opt_symbol), MINUTE,
                                                 (gdouble)g_date_days_between(&epoch, &today), history.tag)))
        return FALSE;
    /* The wait ends on the record that is no longer in progress, however many rows came. */
    WAIT(history.ended, 60, "minute history end record");
    g_print("ok: minute history: %d rows in %d records, ended\n", history.rows, history.records);

    /* A new StartStreaming drops every subscription: subscribe again after it. */
    seen_markers = markers;
    /* Counts are taken before the restart, so the waits require a new marker and a new quote after
       it. */
    gint seen_quotes = quotes;
    if (!call_ok("StartStreaming", NULL) || !call_ok("AddSymbol", g_variant_new("(@(qv))", V(opt_symbol))))
        return FALSE;
    WAIT(markers > seen_markers, 20, "stream-start marker after the restart");
    WAIT(quotes > seen_quotes, 30, "quote after the restart");
    g_print("ok: stream restarted, %s quoted again\n", opt_symbol);

    if (!call_ok("StopStreaming", NULL) || !call_ok("StopOrderProcessing", NULL))
        return FALSE;
    /* Release of the server object: its reply and any error are ignored, so the run still counts
       as done. */
    g_autoptr(GVariant) released = g_dbus_connection_call_sync(bus, SERVER, server_path, SERVER_UNKNOWN, "Release",
                                                               NULL, NULL, G_DBUS_CALL_FLAGS_NONE, 30000, NULL, NULL);
    g_print("ok: done\n");
    exit_status = 0;
    return TRUE;
}

/* Idle callback that runs the steps once, prints what the program sent whatever the outcome, and
   ends the main loop; the exit code comes from exit_status. */
static gboolean run_once(gpointer unused)
{
    run();
    g_print("received: %d order news, %d position news, %d quote and %d depth records, %d history rows\n",
            order_updates, position_updates, quotes, depth, history.rows);
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
}

/* ---- The name and the start of work ------------------------------------------------------------- */

/* Creates the order-server object and starts order processing; FALSE (and the loop ends) on failure. */
static gboolean start_work(GDBusConnection *connection)
{
    g_autoptr(GError) error = NULL;
    /* CreateInstance on the server's /Factory returns the path of the object that every later
       call() uses. */
    g_autoptr(GVariant) made = g_dbus_connection_call_sync(connection, SERVER, "/Factory", SERVER_FACTORY,
                                                           "CreateInstance", NULL, G_VARIANT_TYPE("(o)"),
                                                           G_DBUS_CALL_FLAGS_NONE, 30000, NULL, &error);
    /* Without a server, exit_status is still 2. */
    if (!made) {
        g_print("no order server on this session bus: %s\n", error->message);
        g_main_loop_quit(loop);
        return FALSE;
    }
    /* The o format copies the path, and server_path keeps it for the rest of the run. */
    g_variant_get(made, "(o)", &server_path);
    g_print("ok: object %s\n", server_path);
    if (!call_ok("StartOrderProcessing", NULL)) {
        g_main_loop_quit(loop);
        return FALSE;
    }
    return TRUE;
}

static void bus_acquired(GDBusConnection *connection, const gchar *name, gpointer data)
{
    /* Every later call to the server goes over this connection. */
    bus = connection;
    g_autoptr(GError) error = NULL;
    /* /Factory is served before any work starts, so the program's calls to it find an object. */
    if (!g_dbus_connection_register_object(connection, "/Factory", g_dbus_node_info_lookup_interface(node, HOST_FACTORY),
                                           &factory_vtable, NULL, NULL, &error)) {
        g_print("cannot serve /Factory: %s\n", error->message);
        g_main_loop_quit(loop);
        return;
    }
    /* Before the name is owned: the program makes the news object once the name appears. */
    if (!opt_own_name_first && start_work(connection))
        g_print("ok: StartOrderProcessing before owning %s\n", HOST);
}

/* Called once the name is owned. With --own-name-first the work starts here, and in either mode
   the steps run only when start_work has set server_path. */
static void name_acquired(GDBusConnection *connection, const gchar *name, gpointer data)
{
    g_print("ok: serving %s (one thread)\n", name);
    if (opt_own_name_first && start_work(connection))
        g_print("ok: StartOrderProcessing after owning %s\n", HOST);
    /* run_once goes through the main loop as an idle source, so name_acquired returns before the
       blocking steps begin. */
    if (server_path)
        g_idle_add(run_once, NULL);
}

static void name_lost(GDBusConnection *connection, const gchar *name, gpointer data)
{
    /* DO_NOT_QUEUE in main makes a name that is already taken end the run at once instead of
       waiting in line. */
    g_print("cannot own %s: another host holds it, or there is no session bus\n", name);
    g_main_loop_quit(loop);
}

int main(int argc, char **argv)
{
    const GOptionEntry entries[] = {
        {"symbol", 0, 0, G_OPTION_ARG_STRING, &opt_symbol, "symbol of the orders, quotes and history", "ESZ5"},
        {"depth-symbol", 0, 0, G_OPTION_ARG_STRING, &opt_depth_symbol, "symbol of the depth", "CLF6"},
        {"account", 0, 0, G_OPTION_ARG_STRING, &opt_account, "account of the orders", "SIM-10001"},
        {"login-wait", 0, 0, G_OPTION_ARG_DOUBLE, &opt_login_wait, "seconds to wait for the login", "30"},
        {"wait-scale", 0, 0, G_OPTION_ARG_DOUBLE, &opt_wait_scale, "stretch every wait by this factor", "1"},
        {"own-name-first", 0, 0, G_OPTION_ARG_NONE, &opt_own_name_first, "start the work once the name is owned", NULL},
        {NULL, 0, 0, 0, NULL, NULL, NULL}};
    g_autoptr(GOptionContext) options = g_option_context_new("- an order server host on GDBus");
    g_option_context_add_main_entries(options, entries, NULL);
    g_autoptr(GError) error = NULL;
    if (!g_option_context_parse(options, &argc, &argv, &error)) {
        g_printerr("%s\n", error->message);
        return 2;
    }
    /* Each string option gets its default here when absent, so the strcmp calls in the handlers
       never see NULL. */
    if (!opt_symbol)
        opt_symbol = g_strdup("ESZ5");
    if (!opt_depth_symbol)
        opt_depth_symbol = g_strdup("CLF6");
    if (!opt_account)
        opt_account = g_strdup("SIM-10001");

    /* The host's interfaces come from the compiled-in XML, and every registration looks its
       interface up in node. */
    node = g_dbus_node_info_new_for_xml(host_interface_xml, &error);
    if (!node) {
        g_printerr("the host interface file does not parse: %s\n", error->message);
        return 2;
    }
    loop = g_main_loop_new(NULL, FALSE);
    /* bus_acquired, name_acquired and name_lost drive the whole run from inside g_main_loop_run,
       which ends when one of them or run_once quits the loop. */
    const guint owner = g_bus_own_name(G_BUS_TYPE_SESSION, HOST, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, bus_acquired,
                                       name_acquired, name_lost, NULL, NULL);
    g_main_loop_run(loop);
    g_bus_unown_name(owner);
    g_main_loop_unref(loop);
    g_dbus_node_info_unref(node);
    return exit_status;
}
