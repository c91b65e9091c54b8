/*
 * Checks the SNTP client and the NTP form against loopback responders that can answer, stay silent
 * or misbehave in set ways. The client must accept only a well-formed, timely reply to its own
 * request and return 0 otherwise. The form reads its server list from NIST.ini in its folder,
 * queries each server and keeps the mean offset of those that answered; a one-shot thread retries
 * until it succeeds or has made six attempts. The fixture installs a global online check, and some
 * tests a log hook; both are cleared in TearDown so that no test sees another's. The last test
 * measures against a real chronyd, and is skipped when it is not installed.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "common/SntpResponderTestSupport.h"
#include "platform/Sntp.h"
#include "support/InternetConnectionSupportUnit.h"
#include "support/NTPFormUnit.h"

using namespace std::chrono_literals;

using sntp_test::Behaviour;
using sntp_test::Responder;

namespace {

// TDateTime counts in days, so one second is 1/SecsPerDay of a unit; a -7.25 s offset becomes
// -7.25 * kSecond.
constexpr double kSecond = 1.0 / dt::SecsPerDay;
constexpr double kTolerance = 0.050 * kSecond; // 50 ms

// Binding to port 0 lets the kernel pick a free loopback port, which is read back with getsockname
// before the socket is closed, leaving the number for chronyd to bind.
std::uint16_t FreeUdpPort()
{
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// A form whose "NIST.ini" lives in a temporary folder, with the online check forced.
class NtpFixture : public ::testing::Test {
protected:
    // The form's folder is the temporary one, so the NIST.ini that WriteServers writes is the list
    // it reads. Reporting the machine as online lets attempts happen.
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.isValid());
        form_ = std::make_unique<TNTPForm>();
        form_->SetFolder(tmp_.path().toStdString());
        SetInternetConnectedCheck([] { return true; });
    }
    void TearDown() override
    {
        // Both hooks are global; the log hook's lambda captures a test's local vector by
        // reference, so it must not outlive that test.
        SetInternetConnectedCheck(nullptr);
        SetNTPLogHook(nullptr);
    }

    void WriteServers(const QByteArray& text)
    {
        QFile f(tmp_.path() + "/NIST.ini");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }

    // Waits for the one-shot thread with a generous deadline.
    static void Await(const std::shared_ptr<TkvThread>& thread)
    {
        ASSERT_TRUE(thread->WaitFor(20000)) << "measuring thread did not finish";
    }

    QTemporaryDir tmp_;
    std::unique_ptr<TNTPForm> form_;
};

} // namespace

TEST(SntpClient, UsesOnlyValidRepliesToItsOwnRequest)
{
    struct Case {
        const char* what;
        Behaviour behaviour;
        int delayMs;
        bool answers;
    } cases[] = {
        {"proper reply", Behaviour::Answer, 0, true},
        {"slow but in time", Behaviour::Answer, 150, true},
        {"too late", Behaviour::Answer, 700, false},
        {"silent", Behaviour::Silent, 0, false},
        {"garbage", Behaviour::Garbage, 0, false},
        {"garbage, then a reply", Behaviour::GarbageThenAnswer, 0, true},
        {"client mode", Behaviour::WrongMode, 0, false},
        {"foreign originate time", Behaviour::WrongOriginate, 0, false},
        {"stratum 0 (kiss-o'-death)", Behaviour::Stratum0, 0, false},
        {"stratum 16 (unsynchronised)", Behaviour::Stratum16, 0, false},
        {"leap indicator 3", Behaviour::Leap3, 0, false},
        {"zero transmit time", Behaviour::ZeroTransmit, 0, false},
        {"reply from another address", Behaviour::OtherSource, 0, false},
    };
    for (const Case& c : cases) {
        // Each case gets a new responder on a kernel-chosen port, with its clock 7.25 s behind; a
        // valid reply therefore reads about 7.25 s before the local time.
        Responder responder("127.0.0.1", 0, c.behaviour, -7.25, c.delayMs);
        ASSERT_TRUE(responder.ok());
        platform::SntpClient client;
        client.Host = "127.0.0.1";
        client.Port = responder.port();
        const TDateTime before = dt::Now();
        const TDateTime answer = client.DateTime();
        // A 150 ms delay is accepted and a 700 ms one is not, so the client's wait for a reply
        // lies between the two. In the GarbageThenAnswer case, a bad datagram does not end the
        // wait.
        if (c.answers)
            EXPECT_NEAR(answer, before - 7.25 * kSecond, kTolerance) << c.what;
        else
            EXPECT_EQ(answer, 0) << c.what;
        // Exactly one request per case: the client never retries after a bad or missing reply.
        EXPECT_EQ(responder.requests(), 1) << c.what;
    }
}

TEST_F(NtpFixture, MeasuresTheMeanOffsetOfTheServersThatAnswer)
{
    Responder a("127.0.0.1", 0, Behaviour::Answer, 2.0, 200);
    ASSERT_TRUE(a.ok());
    // The three responders share one port on different loopback addresses, because the form
    // queries every server on the single port set by SetPort. Server a also delays its reply by
    // 200 ms.
    Responder b("127.0.0.2", a.port(), Behaviour::Answer, 3.0);
    Responder silent("127.0.0.3", a.port(), Behaviour::Silent);
    ASSERT_TRUE(b.ok() && silent.ok());
    // Text after a comma is dropped, and both CRLF and LF line ends are accepted.
    WriteServers("127.0.0.1,first server\r\n127.0.0.2\n127.0.0.3\n");
    form_->SetPort(a.port());
    std::vector<std::string> logged;
    SetNTPLogHook([&](const std::string& line) { logged.push_back(line); });

    form_->UpdateOffset();
    ASSERT_TRUE(form_->OffsetValid());
    // This is the mean of the 2.0 s and 3.0 s offsets; the silent server is left out of the mean
    // rather than counted as zero.
    EXPECT_NEAR(form_->Offset(), 2.5 * kSecond, kTolerance);
    EXPECT_NEAR(form_->ReferenceNow(), dt::Now() + 2.5 * kSecond, kTolerance);
    EXPECT_EQ(form_->Servers(), (std::vector<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.3"}));
    EXPECT_EQ(form_->Answered(), (std::vector<bool>{true, true, false}));
    EXPECT_FALSE(form_->ClientActive());
    ASSERT_EQ(logged.size(), 1u);
    // The logged line holds "offset " followed by the value in seconds; the 7 skips that prefix.
    const std::size_t at = logged[0].find("offset ");
    ASSERT_NE(at, std::string::npos) << logged[0];
    EXPECT_NEAR(std::stod(logged[0].substr(at + 7)), 2.5, 0.05) << logged[0];

    // A second attempt reads the list again and queries every server once.
    form_->UpdateOffset();
    EXPECT_EQ(form_->Servers().size(), 3u);
    EXPECT_EQ(a.requests(), 2);
    EXPECT_EQ(silent.requests(), 2);
}

TEST_F(NtpFixture, ServerListFileRules)
{
    // The first line keeps only the text before its first comma. The empty line becomes an empty
    // entry, the trailing space is kept, and the last line counts without a newline.
    WriteServers("one.example,ignored,too\n\ntwo.example \nthree.example");
    EXPECT_TRUE(form_->LoadServers());
    EXPECT_EQ(form_->Servers(), (std::vector<std::string>{"one.example", "", "two.example ", "three.example"}));
    WriteServers("");
    // An empty file and a missing file both make LoadServers return false.
    EXPECT_FALSE(form_->LoadServers());
    QFile::remove(tmp_.path() + "/NIST.ini");
    EXPECT_FALSE(form_->LoadServers());

    // Without a folder the program's folder is used.
    TNTPForm fresh;
    fresh.LoadServers();
    // Comparing QDir objects ignores differences in how the two paths are spelt.
    EXPECT_EQ(QDir(QString::fromStdString(fresh.Folder())), QDir(QCoreApplication::applicationDirPath()));
}

TEST_F(NtpFixture, WithoutResultReferenceTimeIsLocalTime)
{
    Responder silent("127.0.0.1", 0, Behaviour::Silent);
    ASSERT_TRUE(silent.ok());
    form_->SetPort(silent.port());
    // No server list: nothing is asked.
    form_->UpdateOffset();
    EXPECT_EQ(silent.requests(), 0);
    WriteServers("127.0.0.1\n");
    form_->UpdateOffset();
    EXPECT_EQ(silent.requests(), 1);
    EXPECT_FALSE(form_->OffsetValid());
    // With no valid offset, ReferenceNow falls back to the local clock.
    EXPECT_NEAR(form_->ReferenceNow(), dt::Now(), kTolerance);
}

TEST_F(NtpFixture, OneShotThreadStopsAfterTheFirstSuccess)
{
    Responder responder("127.0.0.1", 0, Behaviour::Answer, -1.0);
    ASSERT_TRUE(responder.ok());
    WriteServers("127.0.0.1\n");
    form_->SetPort(responder.port());
    Await(form_->InitNTPTimeStamp());
    EXPECT_EQ(responder.requests(), 1);
    EXPECT_TRUE(form_->OffsetValid());
    EXPECT_NEAR(form_->Offset(), -1.0 * kSecond, kTolerance);
}

TEST_F(NtpFixture, OneShotThreadGivesUpAfterSixAttempts)
{
    Responder silent("127.0.0.1", 0, Behaviour::Silent);
    ASSERT_TRUE(silent.ok());
    WriteServers("127.0.0.1\n");
    form_->SetPort(silent.port());
    Await(form_->InitNTPTimeStamp());
    // Against a silent server, each of the six attempts sends one request before the thread gives
    // up.
    EXPECT_EQ(silent.requests(), 6);
    EXPECT_FALSE(form_->OffsetValid());
}

TEST_F(NtpFixture, OfflineMachineMakesNoAttempt)
{
    Responder responder("127.0.0.1", 0, Behaviour::Answer, 1.0);
    ASSERT_TRUE(responder.ok());
    WriteServers("127.0.0.1\n");
    form_->SetPort(responder.port());
    SetInternetConnectedCheck([] { return false; });
    Await(form_->InitNTPTimeStamp());
    // Because the online check says false, no request is sent at all.
    EXPECT_EQ(responder.requests(), 0);
    EXPECT_FALSE(form_->OffsetValid());
}

TEST_F(NtpFixture, ThreadOutlivingTheFormStopsSafely)
{
    Responder silent("127.0.0.1", 0, Behaviour::Silent);
    ASSERT_TRUE(silent.ok());
    WriteServers("127.0.0.1\n127.0.0.1\n127.0.0.1\n");
    form_->SetPort(silent.port());
    // With three silent entries, one attempt takes several timeouts. The loop waits until the
    // first request arrives, then destroys the form while the thread, kept alive by its shared
    // pointer, is still querying.
    auto thread = form_->InitNTPTimeStamp();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (silent.requests() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    form_.reset();
    Await(thread);
    // It stopped after the query that was running when the form went.
    EXPECT_LE(silent.requests(), 2);
}

// A real SNTP server: chronyd serving its own clock on loopback, never touching the system clock.
TEST_F(NtpFixture, MeasuresAgainstChrony)
{
    const char* chronyd = "/usr/sbin/chronyd";
    if (::access(chronyd, X_OK) != 0)
        GTEST_SKIP() << "chronyd is not installed";
    // The temporary folder is opened to other users as well, since chronyd writes its pid file
    // there.
    QFile::setPermissions(tmp_.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                           QFileDevice::ReadOther | QFileDevice::WriteOther |
                                           QFileDevice::ExeOther);
    const std::uint16_t port = FreeUdpPort();
    const QString conf = tmp_.path() + "/chrony.conf";
    {
        QFile f(conf);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // chronyd serves only on loopback, on the chosen port, answering at stratum 8 from its own
        // clock with the command port off. Stratum 8 lies between the 0 and 16 that the client
        // rejects.
        f.write(QString("port %1\nbindaddress 127.0.0.1\nallow 127.0.0.1\nlocal stratum 8\ncmdport 0\n"
                        "pidfile %2/chronyd.pid\n")
                    .arg(port)
                    .arg(tmp_.path())
                    .toUtf8());
    }
    const std::string confPath = conf.toStdString();
    const std::string logPath = (tmp_.path() + "/chronyd.log").toStdString();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // In the child, stderr goes to the log file before exec. _exit(127) ends the child if exec
    // fails, so it never runs the rest of the test.
    if (pid == 0) {
        FILE* log = std::freopen(logPath.c_str(), "w", stderr);
        (void)log;
        ::execl(chronyd, chronyd, "-x", "-d", "-f", confPath.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    WriteServers("127.0.0.1\n");
    form_->SetPort(port);
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    // chronyd needs time to start, so the offset is retried every 100 ms for up to 15 s.
    while (!form_->OffsetValid() && std::chrono::steady_clock::now() < deadline) {
        form_->UpdateOffset();
        if (!form_->OffsetValid())
            std::this_thread::sleep_for(100ms);
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(form_->OffsetValid()) << "chronyd did not answer; see " << logPath;
    // chronyd serves the machine's own clock, so the measured offset should be close to zero.
    EXPECT_NEAR(form_->Offset(), 0.0, kTolerance);
}
