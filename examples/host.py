#!/usr/bin/python3
"""An example host of the order server, written from docs/wire.md alone.

It serves the host's class (Corvalent.CVDataServerCallback) and drives the order server
(CVOrderServerZAD.RoravIdirar) on the session bus: a market order with its news, a limit order and
its cancel, positions, a heartbeat, quotes and depth, minute and tick history with their end
records, and a stream restart. Each step prints one line; the exit code is 0 when every step
worked, 1 when one did not (the line says which), 2 when the program is not there or not logged in.

    examples/host.py [--blocking | --threaded] [--symbol ESZ5] [--depth-symbol CLF6]
                     [--account SIM-10001] [--login-wait SECONDS]

--threaded (the default) serves the callbacks in a GLib main loop of their own thread while the
main thread makes its blocking calls on a second connection; --blocking does everything on one
thread and one connection: the callbacks are served whenever the host waits (between its calls),
as a single-threaded host does.

The order server has to be logged in to its broker for orders to fill (docs/wire.md, "Logging in
without a display"). Needs python3-dbus and python3-gi (scripts/setup installs them).
"""

import argparse
import datetime
import os
import sys
import threading
import time
import xml.etree.ElementTree as ElementTree

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

SERVER = 'CVOrderServerZAD.RoravIdirar'
SERVER_FACTORY = 'CVOrderServerZAD.IClassFactory'
SERVER_IFACE = 'CVOrderServerZAD.IOrderServer'
SERVER_UNKNOWN = 'CVOrderServerZAD.IUnknown'
HOST = 'Corvalent.CVDataServerCallback'
HOST_FACTORY = 'Corvalent.IClassFactory'
HOST_IFACE = 'Corvalent.ICVDataServerCallback'
HOST_UNKNOWN = 'Corvalent.IUnknown'


def host_interface_file():
    """The host interface file the order server ships: written beside its own interfaces whenever
    it starts (docs/wire.md, "The host's class"), else the copy in the source tree."""
    data_home = os.environ.get('XDG_DATA_HOME') or os.path.expanduser('~/.local/share')
    for path in (os.path.join(data_home, 'dbus-1', 'interfaces', HOST_IFACE + '.xml'),
                 os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'src', 'host', HOST_IFACE + '.xml')):
        if os.path.exists(path):
            return path
    raise SystemExit('the host interface file %s.xml is missing: start or register the order server once' % HOST_IFACE)


def read_signatures(path):
    """{(interface, member): (in signature, out signature)} of the file's methods."""
    signatures = {}
    for iface in ElementTree.parse(path).getroot().iter('interface'):
        for method in iface.iter('method'):
            args = method.findall('arg')
            signatures[(iface.get('name'), method.get('name'))] = (
                ''.join(a.get('type') for a in args if a.get('direction', 'in') == 'in'),
                ''.join(a.get('type') for a in args if a.get('direction') == 'out'))
    return signatures


SIGNATURES = read_signatures(host_interface_file())


def declared(interface, name):
    """A method of the host's objects with the signature of the interface file."""
    in_signature, out_signature = SIGNATURES[(interface, name)]
    return dbus.service.method(interface, in_signature=in_signature, out_signature=out_signature)

# Codes of docs/wire.md, "Order codes".
BUY, SELL = 0, 1
MARKET, LIMIT = 0, 1
DAY = 0
FUTURE = 1
OPEN, FILLED, CANCELLED = 0, 1, 3
MINUTE, TICK = 1, 3

# Variant type numbers (docs/wire.md, "Values").
VT_EMPTY, VT_I4, VT_R8, VT_DATE, VT_BSTR, VT_BOOL, VT_ARRAY = 0, 3, 5, 7, 8, 11, 0x2000


class StepFailed(Exception):
    pass


# ---- Variants ------------------------------------------------------------------------------------

def V(value):
    """A tagged Variant (qv) of a str, int, float or bool."""
    if isinstance(value, bool):
        return dbus.Struct((dbus.UInt16(VT_BOOL), dbus.Boolean(value, variant_level=1)), signature='qv')
    if isinstance(value, int):
        return dbus.Struct((dbus.UInt16(VT_I4), dbus.Int32(value, variant_level=1)), signature='qv')
    if isinstance(value, float):
        return dbus.Struct((dbus.UInt16(VT_R8), dbus.Double(value, variant_level=1)), signature='qv')
    return dbus.Struct((dbus.UInt16(VT_BSTR), dbus.String(value, variant_level=1)), signature='qv')


def plain(variant):
    """A tagged Variant as Python: None for Empty and Null, a list for a 1-D array, a list of rows
    ([i][j]) for a 2-D array (the elements travel with the first index varying fastest)."""
    vtype, payload = int(variant[0]), variant[1]
    if vtype in (0, 1):
        return None
    if not vtype & VT_ARRAY:
        return payload if vtype != VT_BOOL else bool(payload)
    bounds, elements = payload
    if vtype == VT_ARRAY | 0x0C:
        elements = [plain(e) for e in elements]
    else:
        elements = list(elements)
    if len(bounds) == 1:
        return elements
    rows, columns = int(bounds[0][1]), int(bounds[1][1])
    return [[elements[i + j * rows] for j in range(columns)] for i in range(rows)]


def ole_date(day):
    """A local calendar day as a Date: days since 30 December 1899."""
    return float((day - datetime.date(1899, 12, 30)).days)


# ---- The host's class ----------------------------------------------------------------------------

class News:
    """What the callbacks received, shared with the host's main line. In the threaded run the
    callbacks come on the GLib thread, so everything goes through one lock."""

    def __init__(self):
        self.cond = threading.Condition()
        self.orders = {}            # host order id -> list of (found, status, fill size, fill price)
        self.positions = {}         # symbol -> (size, cost, account)
        self.heartbeats = []        # (caller id, host order ids, external ids)
        self.quotes = {}            # symbol -> list of {field id: value}
        self.depth = {}             # symbol -> list of {field id: value}
        self.markers = 0            # stream-start markers (##ZAD##)
        self.history = {}           # tag -> {'rows': n, 'ended': bool, 'records': n}
        self.objects = 0            # objects the program holds now
        self.callback_checks = []   # what a call back into the server answered inside a callback
        self.check_inside = None    # set to (server, host order id) to call back on that order's news

    def update(self, change):
        with self.cond:
            change()
            self.cond.notify_all()

    def record(self, symbol, field_ids, values):
        symbol, ids, vals = plain(symbol), plain(field_ids), plain(values)
        fields = dict(zip(ids or [], vals or []))
        if symbol == '##ZAD##':
            self.markers += 1
        elif 41 in fields:      # a depth level
            self.depth.setdefault(symbol, []).append(fields)
        else:
            self.quotes.setdefault(symbol, []).append(fields)

    def history_record(self, tag, field_ids, values, row_count, in_progress):
        h = self.history.setdefault(int(tag), {'rows': 0, 'ended': False, 'records': 0})
        h['records'] += 1
        h['rows'] += int(row_count)
        if not in_progress:
            h['ended'] = True


def tens(name, handle):
    """A member taking ten records in one call. dbus-python declares a method's arguments from the
    Python function's own parameters, hence the names."""
    count = len(list(dbus.Signature(SIGNATURES[(HOST_IFACE, name)][0])))
    params = ', '.join('a%d' % k for k in range(count))
    namespace = {'handle': handle}
    exec('def %s(self, %s):\n    handle(self, [%s])\n    return 0\n' % (name, params, params), namespace)
    return declared(HOST_IFACE, name)(namespace[name])


class HostObject(dbus.service.Object):
    """One object of the host's class: the program makes one for its order news
    (StartOrderProcessing) and one for each of its three delivery threads."""

    def __init__(self, factory, path):
        dbus.service.Object.__init__(self, factory.connection, path)
        self.factory = factory
        self.news = factory.news

    # Order, position, account and heartbeat news (docs/wire.md, "Host news").
    @declared(HOST_IFACE, 'OnOrderStatusUpdate')
    def OnOrderStatusUpdate(self, RefId, Found, Status, FillSize, FillPrice):
        news = self.news
        news.update(lambda: news.orders.setdefault(int(RefId), []).append(
            (bool(Found), int(Status), int(FillSize), float(FillPrice))))
        # A call into the server from inside a news callback is answered at once.
        check = news.check_inside
        if check and check[1] == int(RefId):
            news.check_inside = None
            started = time.monotonic()
            reply = check[0].GetOrderStatus(dbus.Int32(RefId), dbus_interface=SERVER_IFACE)
            took = time.monotonic() - started
            news.update(lambda: news.callback_checks.append((int(RefId), bool(reply[3]), took)))

    @declared(HOST_IFACE, 'OnPositionInfoUpdate')
    def OnPositionInfoUpdate(self, Symbol, SymExp, SymType, SymExch, PosSize, PosCost, Account):
        news = self.news
        news.update(lambda: news.positions.__setitem__(str(Symbol), (int(PosSize), float(PosCost), str(Account))))

    @declared(HOST_IFACE, 'OnAccountInfoUpdate')
    def OnAccountInfoUpdate(self, Info):
        pass

    @declared(HOST_IFACE, 'OnAccountListUpdate')
    def OnAccountListUpdate(self, List):
        pass

    @declared(HOST_IFACE, 'OnHeartBeatUpdate')
    def OnHeartBeatUpdate(self, CallerID, OrderRefIds, ExternalIds):
        news = self.news
        news.update(lambda: news.heartbeats.append(
            (int(CallerID), plain(OrderRefIds) or [], plain(ExternalIds) or [])))

    # Quotes, depth and history (docs/wire.md, "The data-server callback").
    @declared(HOST_IFACE, 'SnapshotUpdate')
    def SnapshotUpdate(self, Symbol, FieldIds, Values):
        self.news.update(lambda: self.news.record(Symbol, FieldIds, Values))
        return 0    # S_OK

    @declared(HOST_IFACE, 'DepthUpdate')
    def DepthUpdate(self, Symbol, FieldIds, Values):
        self.news.update(lambda: self.news.record(Symbol, FieldIds, Values))
        return 0

    @declared(HOST_IFACE, 'HistoryUpdate')
    def HistoryUpdate(self, Tag, FieldIds, Values, RowCount, InProgress):
        self.news.update(lambda: self.news.history_record(Tag, FieldIds, Values, RowCount, InProgress))
        return 0

    def _records(self, args):
        def take():
            for k in range(0, 30, 3):
                self.news.record(args[k], args[k + 1], args[k + 2])
        self.news.update(take)

    def _history_records(self, args):
        def take():
            for k in range(0, 50, 5):
                self.news.history_record(*args[k:k + 5])
        self.news.update(take)

    SnapshotUpdate10 = tens('SnapshotUpdate10', _records)
    DepthUpdate10 = tens('DepthUpdate10', _records)
    HistoryUpdate10 = tens('HistoryUpdate10', _history_records)

    @declared(HOST_IFACE, 'SnapshotUpdateBulk')
    def SnapshotUpdateBulk(self, Rows):
        rows = Rows[1]
        count = int(rows[0][0][1])
        elements = rows[1]      # all symbols, then all FieldIds, then all Values

        def take():
            for i in range(count):
                self.news.record(elements[i], elements[count + i], elements[2 * count + i])
        self.news.update(take)
        return 0

    # The program releases an object with Release() when it drops it.
    @declared(HOST_UNKNOWN, 'Release')
    def Release(self):
        self.remove_from_connection()
        self.news.update(lambda: setattr(self.news, 'objects', self.news.objects - 1))


class HostFactory(dbus.service.Object):
    """The class factory at /Factory."""

    def __init__(self, connection, news):
        dbus.service.Object.__init__(self, connection, '/Factory')
        self.news = news
        self.serial = 0
        self.lock = threading.Lock()

    @declared(HOST_FACTORY, 'CreateInstance')
    def CreateInstance(self):
        with self.lock:
            self.serial += 1
            path = '/Callback/%d' % self.serial
        HostObject(self, path)
        self.news.update(lambda: setattr(self.news, 'objects', self.news.objects + 1))
        return dbus.ObjectPath(path)


# ---- The host's main line ------------------------------------------------------------------------

class Host:
    def __init__(self, threaded, wait_scale=1.0):
        dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
        self.wait_scale = wait_scale
        if threaded:
            dbus.mainloop.glib.threads_init()
        self.threaded = threaded
        self.bus = dbus.SessionBus()
        # The threaded host calls on a connection of its own: a call that waits on the connection
        # that serves the host's class holds up what arrives there (libdbus reads it while the
        # call waits, and the main loop hears of it only once the call is answered).
        self.calls_bus = dbus.SessionBus(private=True) if threaded else self.bus
        self.news = News()
        self.name = dbus.service.BusName(HOST, self.bus, do_not_queue=True)
        self.factory = HostFactory(self.bus, self.news)
        self.context = GLib.MainContext.default()
        if threaded:
            self.loop = GLib.MainLoop()
            self.thread = threading.Thread(target=self.loop.run, daemon=True)
            self.thread.start()
        self.server = None

    def close(self):
        """Ends the serving thread and closes the private connection before Python unwinds: left
        to the interpreter's exit, with the main loop thread still running, the process can end
        with exit code 1 after all went well."""
        if self.threaded:
            GLib.idle_add(self.loop.quit)
            self.thread.join(5)
            self.calls_bus.close()

    def wait(self, done, seconds, what):
        """Waits until done() holds; the blocking run serves the callbacks meanwhile."""
        seconds *= self.wait_scale
        deadline = time.monotonic() + seconds
        with self.news.cond:
            while not done():
                left = deadline - time.monotonic()
                if left <= 0:
                    raise StepFailed('no ' + what + ' within %g s' % seconds)
                if self.threaded:
                    self.news.cond.wait(min(left, 0.1))
                else:
                    self.news.cond.release()
                    try:
                        self.serve(min(left, 0.1))
                    finally:
                        self.news.cond.acquire()

    def serve(self, seconds):
        """The blocking run's turn to serve callbacks: one pass of the main loop, waiting at most
        `seconds` for something to arrive."""
        if self.threaded:
            time.sleep(seconds)
            return
        fired = []
        wake = GLib.timeout_add(max(1, int(seconds * 1000)), lambda: fired.append(True))
        self.context.iteration(True)
        while self.context.pending():
            self.context.iteration(False)
        if not fired:
            GLib.source_remove(wake)

    def call(self, member, *args):
        return getattr(self.server, member)(*args, dbus_interface=SERVER_IFACE)


def connect(host, login_wait):
    try:
        factory = host.calls_bus.get_object(SERVER, '/Factory', introspect=False)
        path = factory.CreateInstance(dbus_interface=SERVER_FACTORY)
    except dbus.DBusException as e:
        print('no order server on this session bus: %s' % e.get_dbus_message())
        print('start it here (scripts/run) or register it once (build/bin/CVOrderServerZAD -regserver)')
        return 2
    host.server = host.calls_bus.get_object(SERVER, path, introspect=False)
    print('ok: object %s' % path)
    deadline = time.monotonic() + login_wait
    while not bool(host.call('Connected')):
        if time.monotonic() > deadline:
            print('the order server is not logged in to its broker (docs/wire.md, "Logging in without a display")')
            return 2
        # With "Auto Connect" on, an order request asks for a login when there is none.
        host.call('GetOrderStatus', 0)
        host.serve(1.0)
    print('ok: logged in')
    return 0


def last_news(news, ref):
    updates = news.orders.get(ref)
    return updates[-1] if updates else None


def run(host, args):
    news = host.news
    call = host.call
    # Host order ids are the host's own; this run's differ from an earlier run's on the same program.
    base = (int(time.time()) % 100000) * 10
    market, limit = base + 1, base + 2

    # Order news needs the callback object: StartOrderProcessing makes it.
    call('StartOrderProcessing')
    news.check_inside = (host.server, market)
    call('NewOrder', V(args.symbol), V(''), FUTURE, V(''), BUY, DAY, MARKET, 2, 0.0, market, V(args.account))
    host.wait(lambda: (last_news(news, market) or (0, 0))[1] == FILLED, 30, 'Filled news of the market order')
    found, status, size, price = last_news(news, market)
    print('ok: market buy %d filled: size %d at %g' % (market, size, price))
    host.wait(lambda: news.callback_checks, 10, 'answer to the call made inside the news callback')
    ref, found, took = news.callback_checks[0]
    if not found:
        raise StepFailed('GetOrderStatus inside the callback did not find order %d' % ref)
    print('ok: GetOrderStatus called inside the news callback answered in %.1f ms' % (took * 1000))

    # A buy limit far below the market stays open. Cancel it only once its first news has come:
    # the broker knows the order then (an earlier cancel of a sent order is dropped).
    call('NewOrder', V(args.symbol), V(''), FUTURE, V(''), BUY, DAY, LIMIT, 1, 1.0, limit, V(args.account))
    host.wait(lambda: last_news(news, limit), 30, 'news of the limit order')
    if last_news(news, limit)[1] != OPEN:
        raise StepFailed('the limit order is not open: %r' % (last_news(news, limit),))
    print('ok: limit buy %d open' % limit)
    call('CancelOrder', limit)
    host.wait(lambda: last_news(news, limit)[1] == CANCELLED, 30, 'Cancelled news of the limit order')
    status, fill_size, fill_price, found = call('GetOrderStatus', limit)
    print('ok: limit buy %d cancelled (GetOrderStatus: %d, found %s)' % (limit, status, bool(found)))

    # Positions: the first GetAllPositionSpec makes the program ask for the account list; position
    # questions answer once it is there.
    host.wait(lambda: args.symbol in news.positions, 30, 'position news of ' + args.symbol)
    call('GetAllPositionSpec')
    deadline = time.monotonic() + 10 * host.wait_scale
    while True:
        size, found = call('GetPositionSize', V(args.symbol), V(''), FUTURE, V(''))
        if found or time.monotonic() > deadline:
            break
        host.serve(0.1)
    if not found or int(size) != news.positions[args.symbol][0]:
        raise StepFailed('GetPositionSize answered %d, %s; the news said %r'
                         % (size, bool(found), news.positions[args.symbol]))
    print('ok: position %s %d (news and GetPositionSize agree)' % (args.symbol, size))

    # A heartbeat lists the orders this caller id has not heard of.
    caller = 5000 + base % 1000
    call('HeartBeat', caller)
    host.wait(lambda: any(h[0] == caller for h in news.heartbeats), 10, 'heartbeat news')
    told = [h for h in news.heartbeats if h[0] == caller][0][1]
    if market not in told or limit not in told:
        raise StepFailed('the heartbeat did not list %d and %d: %r' % (market, limit, told))
    print('ok: heartbeat %d listed %d orders' % (caller, len(told)))

    # Quotes and depth: start the stream first, then subscribe.
    markers = news.markers
    call('StartStreaming')
    call('AddSymbol', V(args.symbol))
    call('AddDepthSymbol', V(args.depth_symbol))
    host.wait(lambda: news.markers > markers, 20, 'stream-start marker')
    host.wait(lambda: any(4 in q or 15 in q for q in news.quotes.get(args.symbol, [])), 30,
              'quote of ' + args.symbol)
    host.wait(lambda: news.depth.get(args.depth_symbol), 30, 'depth of ' + args.depth_symbol)
    print('ok: %d quote records of %s, %d depth records of %s' % (
        len(news.quotes[args.symbol]), args.symbol, len(news.depth[args.depth_symbol]), args.depth_symbol))

    # History needs the stream running. Today's minute bars and ticks (a local day).
    today = ole_date(datetime.date.today())
    minute_tag, tick_tag = base + 7, base + 8
    call('RequestHistory', V(args.symbol), MINUTE, today, minute_tag)
    call('RequestHistory', V(args.symbol), TICK, today, tick_tag)
    for tag, kind in ((minute_tag, 'minute'), (tick_tag, 'tick')):
        host.wait(lambda: news.history.get(tag, {}).get('ended'), 60, kind + ' history end record')
        h = news.history[tag]
        print('ok: %s history: %d rows in %d records, ended' % (kind, h['rows'], h['records']))

    # A new StartStreaming drops every subscription (of every host): subscribe again after it.
    markers = news.markers
    seen = len(news.quotes.get(args.symbol, []))
    call('StartStreaming')
    call('AddSymbol', V(args.symbol))
    host.wait(lambda: news.markers > markers, 20, 'stream-start marker after the restart')
    host.wait(lambda: len(news.quotes.get(args.symbol, [])) > seen, 30, 'quote after the restart')
    print('ok: stream restarted, %s quoted again' % args.symbol)

    call('StopStreaming')
    call('StopOrderProcessing')
    host.server.Release(dbus_interface=SERVER_UNKNOWN)
    print('ok: done')


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument('--blocking', action='store_true', help='serve callbacks on the one thread, between calls')
    mode.add_argument('--threaded', action='store_true', help='serve callbacks on a thread of their own (default)')
    parser.add_argument('--symbol', default='ESZ5')
    parser.add_argument('--depth-symbol', default='CLF6')
    parser.add_argument('--account', default='SIM-10001')
    parser.add_argument('--login-wait', type=float, default=30.0)
    parser.add_argument('--wait-scale', type=float, default=1.0,
                        help='stretch every wait by this factor (a slow machine, an instrumented program)')
    args = parser.parse_args()
    try:
        host = Host(threaded=not args.blocking, wait_scale=args.wait_scale)
    except dbus.DBusException as e:
        # Most often another host (or cvdataserver-sim) already serves the name on this bus.
        reason = ('another process owns that name on this bus; end it first'
                  if isinstance(e, dbus.exceptions.NameExistsException) else e.get_dbus_message())
        print('FAILED: cannot serve %s: %s' % (HOST, reason))
        sys.exit(1)
    print('ok: serving %s (%s)' % (HOST, 'threaded' if host.threaded else 'blocking, one thread'))
    status = 0
    try:
        status = connect(host, args.login_wait * args.wait_scale)
        if status == 0:
            run(host, args)
    except (StepFailed, dbus.DBusException) as e:
        print('FAILED: %s' % (e.get_dbus_message() if isinstance(e, dbus.DBusException) else e))
        status = 1
    host.close()
    sys.stdout.flush()
    sys.exit(status)


if __name__ == '__main__':
    main()
