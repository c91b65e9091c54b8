/*
 * Builds and tears down the order road used by the end-to-end tests and wraps calls on its
 * automation object. The constructor runs in a fixed sequence: private bus, simulated host, a
 * private program folder with settings and a broker script, the child program, an instance from
 * its class factory, and a wait for the login. At the first failure it records the cause and skips
 * the rest. Afterwards Invoke and CallOf address the created object, Sim talks to the simulated
 * broker by appending to the script and reading its applied file, and DropHost and RestoreHost
 * replace the host's connection.
 */
#include "common/OrderRoadE2ESupport.h"

#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <vector>

#include "CallbackHost.h"
#include "core/SettingsFile.h"
#include "core/SettingsTypes.h"
#include "platform/DBusVariant.h"
#include "platform/Variant.h"

namespace {

const QString kName = QStringLiteral("CVOrderServerZAD.RoravIdirar");
const QString kIface = QStringLiteral("CVOrderServerZAD.IOrderServer");
// The child reads its stored password with the same key the file was written with.
const char* kPasswordKey = "order-road-e2e-key";

} // namespace

OrderRoadE2E::OrderRoadE2E(const QString& simScript)
{
    // Registered before any bus traffic so that the calls made below can carry platform variants.
    platform::RegisterDBusVariantType();
    bus_ = std::make_unique<AutomationTestBus>();
    // Every failure returns at once after Fail, leaving later members unset; Error() then reports
    // only the first cause.
    if (!bus_->Ok()) {
        Fail("cannot start a private dbus-daemon");
        return;
    }
    // The host gets its own named client connection, which DropHost and the destructor later drop
    // by that name.
    host_ = std::make_unique<simhost::CallbackHost>(bus_->Client(QStringLiteral("simulated-host")));
    QString hostError;
    if (!host_->Start(&hostError)) {
        Fail("the simulated host did not start: " + hostError);
        return;
    }

    // A private program folder: its own settings file, the simulated broker beside it.
    const QString program = bus_->CopyProgram();
    const QString folder = QFileInfo(program).absolutePath();
    // The ZAD API folder and futureroot.ini are linked from ProgramDir into the private folder;
    // the link results are not checked.
    QFile::link(AutomationTestBus::ProgramDir() + QStringLiteral("/ZAD API"), folder + QStringLiteral("/ZAD API"));
    QFile::link(AutomationTestBus::ProgramDir() + QStringLiteral("/futureroot.ini"), folder + QStringLiteral("/futureroot.ini"));
    TOrderServerSettings s;
    s.UseSim = 1;
    s.SimUsername = "e2e-user";
    s.SimPassword = "e2e-password";
    s.SimServer = "sim.local";
    s.SimPort = 9100;
    s.AutoConnect = true;
    s.AcceptOrders = true;
    std::string error;
    // The settings file goes under the name SettingsFileNameFor gives for the copied program, with
    // the password stored under kPasswordKey, which the child receives in its environment below.
    const std::string settingsPath = settingsfile::SettingsFileNameFor(program.toStdString());
    if (!settingsfile::WriteSettingsFile(settingsPath, settingsfile::SettingsLines(s, "Simulator", kPasswordKey), error)) {
        Fail("cannot write the settings file: " + QString::fromStdString(error));
        return;
    }
    const QString scriptPath = folder + QStringLiteral("/sim-script.txt");
    scriptPath_ = scriptPath;
    // Whole lines only, so that lines appended later stay lines of their own.
    QByteArray scriptText = simScript.toUtf8();
    if (!scriptText.isEmpty() && !scriptText.endsWith('\n'))
        scriptText += '\n';
    // scriptLines_ counts the lines written so far: a two-line script followed by one Sim command
    // makes Sim wait for 3 applied lines.
    scriptLines_ = scriptText.count('\n');
    QFile script(scriptPath);
    if (!script.open(QIODevice::WriteOnly) || script.write(scriptText) < 0) {
        Fail("cannot write the simulator script");
        return;
    }
    script.close();

    QProcessEnvironment extra;
    extra.insert(QStringLiteral("CVORDERSERVERZAD_PASSWORD_KEY"), QString::fromLatin1(kPasswordKey));
    // The script path reaches the simulated broker through this variable.
    extra.insert(QStringLiteral("CVZAD_SIM_SCRIPT"), scriptPath);
    program_ = bus_->StartProgram({}, extra, program);
    // The wait also ends if the child exits; either way the child must still be running
    // afterwards, or its output becomes the error.
    if (!AutomationTestBus::WaitFor([&] { return bus_->NameOwned(kName) || program_->state() == QProcess::NotRunning; }) ||
        program_->state() != QProcess::Running) {
        Fail("the program did not claim its bus name: " + QString::fromUtf8(program_->readAll()));
        return;
    }

    QDBusMessage create = QDBusMessage::createMethodCall(kName, QStringLiteral("/Factory"),
                                                         QStringLiteral("CVOrderServerZAD.IClassFactory"),
                                                         QStringLiteral("CreateInstance"));
    QDBusMessage r = bus_->Call(bus_->Client(), create);
    // The path is read before the type check; on an error reply it is empty, and the check below
    // fails on both counts.
    object_ = r.arguments().value(0).value<QDBusObjectPath>().path();
    if (r.type() != QDBusMessage::ReplyMessage || object_.isEmpty()) {
        Fail("CreateInstance failed: " + r.errorMessage());
        return;
    }
    // The profile is complete and AutoConnect is on: the program logs in to the simulator by itself.
    if (!AutomationTestBus::WaitFor([&] {
            // Each poll of Connected has its own 10 s limit, inside WaitFor's overall default
            // limit.
            QDBusMessage c = Invoke(QStringLiteral("Connected"), {}, 10000);
            return c.type() == QDBusMessage::ReplyMessage && c.arguments().value(0).toBool();
        }))
        Fail("the program did not log in to the simulated broker: " + QString::fromUtf8(program_->readAll()));
}

OrderRoadE2E::~OrderRoadE2E()
{
    // The child is killed rather than terminated and given up to 10 s to exit before its QProcess
    // is destroyed.
    if (program_ && program_->state() != QProcess::NotRunning) {
        program_->kill();
        program_->waitForFinished(10000);
    }
    // The program and the host go before the host's connection is dropped, and the bus goes last,
    // since DropClient needs it.
    program_.reset();
    host_.reset();
    if (bus_)
        bus_->DropClient(QStringLiteral("simulated-host"));
    bus_.reset();
}

QDBusMessage OrderRoadE2E::CallOf(const QString& member, const QList<QVariant>& args) const
{
    // Every call is addressed to the bus name, the created object's path and the IOrderServer
    // interface.
    QDBusMessage m = QDBusMessage::createMethodCall(kName, object_, kIface, member);
    m.setArguments(args);
    return m;
}

QDBusMessage OrderRoadE2E::Invoke(const QString& member, const QList<QVariant>& args, int timeoutMs)
{
    return bus_->Call(bus_->Client(), CallOf(member, args), timeoutMs);
}

int OrderRoadE2E::ExternalRecordsAmong(int firstBrokerId, int count, int timeoutMs)
{
    QDBusConnection client = bus_->Client();
    std::vector<QDBusPendingCall> calls;
    // All calls are sent before any is awaited, so they run concurrently; with count 0 none go out
    // and the result is 0.
    calls.reserve(std::size_t(count));
    for (int k = 0; k < count; ++k)
        calls.push_back(client.asyncCall(CallOf(QStringLiteral("GetOrderDetails"), {firstBrokerId + k, 1000000 + k}),
                                         timeoutMs));
    int found = 0;
    for (auto& call : calls) {
        // Each wait may last up to timeoutMs, and its result is not checked; the reply is judged
        // as it stands.
        AutomationTestBus::WaitFor([&] { return call.isFinished(); }, timeoutMs);
        const QDBusMessage r = call.reply();
        // A reply whose fourteenth argument is true counts as an external record; a failed call
        // adds 0.
        found += r.type() == QDBusMessage::ReplyMessage && r.arguments().value(13).toBool();
    }
    return found;
}

QString OrderRoadE2E::Sim(const QString& commands, int timeoutMs)
{
    QByteArray text = commands.toUtf8();
    // A trailing newline keeps each command a whole line of the script.
    if (!text.endsWith('\n'))
        text += '\n';
    QFile script(scriptPath_);
    // A partial write counts as failure, and scriptLines_ is raised only after the append
    // succeeded.
    if (!script.open(QIODevice::WriteOnly | QIODevice::Append) || script.write(text) != text.size())
        return QStringLiteral("error: cannot append to the simulator script");
    script.close();
    // For example, "md_rate 0" adds one line.
    scriptLines_ += text.count('\n');
    QString answer;
    const bool applied = AutomationTestBus::WaitFor([&] {
        // The applied file holds the number of lines applied, a newline, and then the answer; the
        // wait holds until that number reaches scriptLines_.
        QFile done(scriptPath_ + QStringLiteral(".applied"));
        if (!done.open(QIODevice::ReadOnly))
            return false;
        const QByteArray all = done.readAll();
        const int end = all.indexOf('\n');
        // With no newline yet, the file is empty or still being written, so the wait goes on.
        if (end < 0 || all.left(end).toLong() < scriptLines_)
            return false;
        answer = QString::fromUtf8(all.mid(end + 1));
        return true;
    }, timeoutMs);
    return applied ? answer : QStringLiteral("error: the simulator did not apply ") + commands;
}

void OrderRoadE2E::DropHost()
{
    // The host object is destroyed before its connection is dropped by name.
    host_.reset();
    bus_->DropClient(QStringLiteral("simulated-host"));
}

bool OrderRoadE2E::RestoreHost(QString* error)
{
    // A fresh connection under the same client name, so the new host starts with no objects and
    // nothing recorded.
    host_ = std::make_unique<simhost::CallbackHost>(bus_->Client(QStringLiteral("simulated-host")));
    return host_->Start(error);
}

QList<QVariant> OrderRoadE2E::OrderArgs(const char* symbol, int type, int modifier, int size, double price, int refId)
{
    using platform::Variant;
    using platform::VariantToDBus;
    // Eleven arguments in NewOrder's order: text values are wrapped as variants, and the rest are
    // sent as plain integers and a double, alongside the fixed fields "", 1, "CME", 0 and
    // "SIM-10001".
    return {VariantToDBus(Variant(symbol)), VariantToDBus(Variant("")), 1, VariantToDBus(Variant("CME")),
            type, 0, modifier, size, price, refId, VariantToDBus(Variant("SIM-10001"))};
}
