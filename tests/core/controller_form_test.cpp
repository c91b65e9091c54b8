// The controller window's start-up, messages, ready gate, log and exception handling.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLabel>
#include <QListView>
#include <QTabWidget>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "common/ControllerTestSupport.h"
#include "core/CVOrderServerFormUnit.h"
#include "core/LogGridUnit.h"
#include "platform/ComLifetime.h"

using controller_test::PumpFor;
using controller_test::PumpUntil;

namespace {

// Records every post to one window instead of delivering it.
class PostRecorder {
public:
    // The hook is process-wide and answers true, so posts count as accepted but never reach a
    // window; the mutex is needed because the queue and scheduler threads post too.
    PostRecorder()
    {
        platform::SetPostHook([this](platform::HWND window, platform::UINT msg, platform::WPARAM, platform::LPARAM) {
            std::lock_guard lock(mutex_);
            posts_.push_back({window, msg});
            return true;
        });
    }
    // Removing the hook here means only one recorder can be live at a time; the loop below creates
    // one per case.
    ~PostRecorder() { platform::SetPostHook(nullptr); }

    // Returns, in posting order, the messages posted to one window, so posts to other forms'
    // handles are ignored.
    std::vector<platform::UINT> For(platform::HWND window)
    {
        std::lock_guard lock(mutex_);
        std::vector<platform::UINT> result;
        for (auto& p : posts_)
            if (p.first == window)
                result.push_back(p.second);
        return result;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<platform::HWND, platform::UINT>> posts_;
};

bool Contains(const std::vector<platform::UINT>& v, platform::UINT msg)
{
    return std::find(v.begin(), v.end(), msg) != v.end();
}

// The queue and scheduler threads keep a pointer to the window they post to, so a form is only
// freed once they have stopped; until then a finished test's form just loses its window handle.
class ControllerForm : public ::testing::Test {
protected:
    // The support units are started once per suite and stopped in TearDownTestSuite before any
    // retired form is deleted.
    static void SetUpTestSuite() { controller_test::StartSupportUnits(); }
    static void TearDownTestSuite()
    {
        FinalizeSupportUnits();
        for (auto* form : retired_)
            delete form;
        retired_.clear();
    }
    void TearDown() override { Retire(); }
    // Destroying the handle first means later posts from the worker threads reach no window; the
    // form itself is kept alive in retired_ until those threads stop.
    static void Retire()
    {
        if (!CVOrderServerForm)
            return;
        CVOrderServerForm->DestroyHandle();
        CVOrderServerForm->hide();
        retired_.push_back(CVOrderServerForm);
        CVOrderServerForm = nullptr;
    }
    static inline std::vector<TCVOrderServerForm*> retired_;
    // Sets the global CVOrderServerForm. The settings callback takes effect before the first
    // posts, since the cases below rely on it to choose the login message.
    TCVOrderServerForm* Create(std::function<void(TCVOrderServerForm&)> setup = {})
    {
        CVOrderServerForm = new TCVOrderServerForm(std::move(setup));
        return CVOrderServerForm;
    }
};

} // namespace

TEST_F(ControllerForm, FormCreatePostsTheAutomaticLoginThenTheStartup)
{
    struct Case {
        bool autoConnect;
        int useSim;
        bool complete;
        platform::UINT login; // 0: no login message
    };
    // UseSim 0, 1 and 2 choose the profile whose password is checked; an incomplete profile gives
    // WM_SRV_SHOWLOGIN instead of WM_SRV_CONNECT. UseSim 7 gives WM_SRV_CONNECT even when
    // incomplete, and with AutoConnect off no login message is posted at all.
    const Case cases[] = {
        {true, 0, true, WM_SRV_CONNECT},   {true, 0, false, WM_SRV_SHOWLOGIN}, {true, 1, true, WM_SRV_CONNECT},
        {true, 1, false, WM_SRV_SHOWLOGIN}, {true, 2, true, WM_SRV_CONNECT},   {true, 2, false, WM_SRV_SHOWLOGIN},
        {true, 7, false, WM_SRV_CONNECT},  {false, 0, true, 0},                {false, 1, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "AutoConnect " << c.autoConnect << " UseSim " << c.useSim << " complete "
                                          << c.complete);
        PostRecorder recorder;
        auto* form = Create([&](TCVOrderServerForm& f) {
            auto& s = f.Settings;
            s.AutoConnect = c.autoConnect;
            s.UseSim = c.useSim;
            // Fill every profile but leave the selected one without a password when incomplete.
            s.Username = s.SimUsername = s.DevUsername = "user";
            s.Password = s.SimPassword = s.DevPassword = "secret";
            if (!c.complete) {
                if (c.useSim == 0) s.Password.clear();
                if (c.useSim == 1) s.SimPassword.clear();
                if (c.useSim == 2) s.DevPassword.clear();
            }
        });
        // The handle is read once so the recorder can pick out this form's posts among those of
        // earlier, retired forms.
        const platform::HWND window = form->Handle();
        // Waits for the startup post, then keeps only the three messages of interest so other
        // posts cannot break the order check.
        ASSERT_TRUE(PumpUntil([&] { return Contains(recorder.For(window), WM_SRV_STARTUP); }));
        std::vector<platform::UINT> queued;
        for (auto msg : recorder.For(window))
            if (msg == WM_SRV_CONNECT || msg == WM_SRV_SHOWLOGIN || msg == WM_SRV_STARTUP)
                queued.push_back(msg);
        std::vector<platform::UINT> expected;
        if (c.login)
            expected.push_back(c.login);
        expected.push_back(WM_SRV_STARTUP);
        EXPECT_EQ(queued, expected);
        // Retiring inside the loop gives each case a fresh form and handle, and ends with the
        // global pointer null for TearDown.
        Retire();
    }
}

TEST_F(ControllerForm, TheHistoryTimerJobPostsToTheController)
{
    PostRecorder recorder;
    auto* form = Create([](TCVOrderServerForm& f) { f.Settings.AutoConnect = false; });
    EXPECT_TRUE(PumpUntil([&] { return Contains(recorder.For(form->Handle()), WM_SRV_HISTORYTIMER); }, 15000));
}

TEST_F(ControllerForm, InitialLoginMessageChecksUserPasswordAndServer)
{
    TOrderServerSettings s;
    s.Username = "u";
    s.Password = "p";
    // Default settings supply a server, so a user and a password alone are enough for
    // WM_SRV_CONNECT; clearing the server turns the result into WM_SRV_SHOWLOGIN.
    EXPECT_EQ(TCVOrderServerForm::InitialLoginMessage(s), WM_SRV_CONNECT);
    s.Server.clear();
    EXPECT_EQ(TCVOrderServerForm::InitialLoginMessage(s), WM_SRV_SHOWLOGIN);
    s.UseSim = 1; // the simulation profile has no user yet
    EXPECT_EQ(TCVOrderServerForm::InitialLoginMessage(s), WM_SRV_SHOWLOGIN);
    // A UseSim outside 0 to 2 skips the completeness check, giving WM_SRV_CONNECT even with no
    // server.
    s.UseSim = -1;
    EXPECT_EQ(TCVOrderServerForm::InitialLoginMessage(s), WM_SRV_CONNECT);
    s.AutoConnect = false;
    EXPECT_EQ(TCVOrderServerForm::InitialLoginMessage(s), 0u);
}

TEST_F(ControllerForm, StartsMinimisedOnTheSettingsPageWithItsDefaults)
{
    auto* form = Create([](TCVOrderServerForm& f) { f.Settings.AutoConnect = false; });
    EXPECT_TRUE(form->windowState() & Qt::WindowMinimized);
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(form->windowTitle(), "Corvalent Order Server (ZAD)");
    EXPECT_EQ(form->PageControl1->currentWidget(), form->TabSheet_Settings);
    // Checks the fixed minimum size, the six pages each with a layout, and the defaults: port
    // 9200, orders accepted, no internet time, and a first show still to come.
    EXPECT_EQ(form->minimumSize(), QSize(517, 351));
    // Verdana 8 pt is asked for, for the window and what it holds (the desktop may substitute it).
    for (QWidget* w : {static_cast<QWidget*>(form), static_cast<QWidget*>(form->PageControl1),
                       static_cast<QWidget*>(form->Label_Version)}) {
        EXPECT_EQ(w->font().family().toStdString(), "Verdana") << w->objectName().toStdString();
        EXPECT_EQ(w->font().pointSize(), 8) << w->objectName().toStdString();
    }
    EXPECT_EQ(form->PageControl1->count(), 6);
    for (QWidget* page : {form->TabSheet_Login, form->TabSheet_Settings, form->TabSheet_Orders, form->TabSheet_Positions,
                          form->TabSheet_Log, form->TabSheet_About})
        EXPECT_NE(page->layout(), nullptr);
    EXPECT_EQ(form->Label_Version->text(), "Version 2.00");
    EXPECT_EQ(form->Label_ReleaseDate->text(), "Release Date Aug 20, 2012");
    EXPECT_EQ(form->Settings.Port, 9200);
    EXPECT_TRUE(form->Settings.AcceptOrders);
    EXPECT_FALSE(form->Settings.UseInternetReferenceTime);
    EXPECT_TRUE(form->FirstShow);
}

TEST_F(ControllerForm, ReadyOnlyAfterTheStartupDelay)
{
    QElapsedTimer sinceCreate;
    sinceCreate.start();
    auto* form = Create([](TCVOrderServerForm& f) { f.Settings.AutoConnect = false; });
    EXPECT_FALSE(form->Ready);
    ASSERT_TRUE(PumpUntil([&] { return form->Ready.load(); }));
    // Never before the delay; the upper bound is left to the deadline above.
    EXPECT_GE(sinceCreate.elapsed(), 950);
}

TEST_F(ControllerForm, ShowLoginShowsTheWindowOnTheLoginPageAfterTheFirstShow)
{
    PostRecorder recorder;
    auto* form = Create([](TCVOrderServerForm& f) { f.Settings.AutoConnect = false; });
    platform::Message show{WM_SRV_SHOWLOGIN, 0, 0, 0};
    // Handled directly: the window is shown, restored and switched to the Login page, and
    // FirstShow is cleared.
    form->WndProc(show);
    EXPECT_TRUE(form->isVisible());
    EXPECT_FALSE(form->windowState() & Qt::WindowMinimized);
    EXPECT_FALSE(form->FirstShow);
    EXPECT_EQ(form->PageControl1->currentWidget(), form->TabSheet_Login);
    // The first show asks for the order and position grids to be filled.
    auto posts = recorder.For(form->Handle());
    EXPECT_TRUE(Contains(posts, WM_SRV_REFRESHORDERS));
    EXPECT_TRUE(Contains(posts, WM_SRV_REFRESHPOSITIONS));
    // A later show leaves the page alone.
    form->PageControl1->setCurrentWidget(form->TabSheet_Log);
    form->hide();
    form->ShowFromTray();
    EXPECT_EQ(form->PageControl1->currentWidget(), form->TabSheet_Log);
}

TEST_F(ControllerForm, LogShowsLinesOldestFirstAndGrowsOnRefresh)
{
    auto* form = Create([](TCVOrderServerForm& f) { f.Settings.AutoConnect = false; });
    form->PageControl1->setCurrentWidget(form->TabSheet_Orders);
    // The free AddLogLine, HandleError and the member AddLogLine all feed one log. The list view
    // fills only once the refresh is handled, hence the pump.
    AddLogLine("first");
    form->HandleError("1001 broker message");
    form->AddLogLine("third");
    QAbstractItemModel* model = form->Memo_Log->model();
    ASSERT_TRUE(PumpUntil([&] { return model->rowCount() == 3; }));
    EXPECT_EQ(model->columnCount(), 1);
    EXPECT_EQ(model->data(model->index(0, 0)).toString(), "first");
    EXPECT_EQ(model->data(model->index(1, 0)).toString(), "1001 broker message");
    EXPECT_EQ(model->data(model->index(2, 0)).toString(), "third");
    EXPECT_EQ(form->LogLines(), (std::vector<std::string>{"first", "1001 broker message", "third"}));
}

// The log keeps its newest lines only; the Log page drops the rows of the lines that went and
// its current row stays on its line.
TEST_F(ControllerForm, TheLogKeepsItsNewestLinesAndThePageFollows)
{
    auto* form = Create([](TCVOrderServerForm& f) { f.Settings.AutoConnect = false; });
    form->PageControl1->setCurrentWidget(form->TabSheet_Log);
    // The log holds exactly kLogLines lines; filling it to the bound is the setup for dropping the
    // oldest ones.
    const int bound = static_cast<int>(TCVOrderServerForm::kLogLines);
    auto line = [](int k) { return "line " + std::to_string(k); };
    for (int k = 0; k < bound; ++k)
        form->AddLogLine(line(k));
    QAbstractItemModel* model = form->Memo_Log->model();
    ASSERT_TRUE(PumpUntil([&] { return model->rowCount() == bound; }));
    // Row 5000 is made current so the test can check that selection follows its line when older
    // rows go.
    form->Memo_Log->setCurrentIndex(model->index(5000, 0));

    for (int k = bound; k < bound + 250; ++k)
        form->AddLogLine(line(k));
    ASSERT_TRUE(PumpUntil([&] { return model->data(model->index(bound - 1, 0)).toString() == QString::fromStdString(line(bound + 249)); }));
    EXPECT_EQ(model->rowCount(), bound);
    const auto lines = form->LogLines();
    ASSERT_EQ(lines.size(), std::size_t(bound));
    EXPECT_EQ(lines.front(), line(250));
    EXPECT_EQ(model->data(model->index(0, 0)).toString().toStdString(), line(250));
    EXPECT_EQ(form->Memo_Log->currentIndex().row(), 4750);
    EXPECT_EQ(form->Memo_Log->currentIndex().data().toString().toStdString(), line(5000));

    // More lines between two refreshes than the log keeps: the rows are those of the newest.
    for (int k = bound + 250; k < 3 * bound + 250; ++k)
        form->AddLogLine(line(k));
    ASSERT_TRUE(PumpUntil([&] { return model->data(model->index(0, 0)).toString() == QString::fromStdString(line(2 * bound + 250)); }));
    EXPECT_EQ(model->rowCount(), bound);
    EXPECT_EQ(model->data(model->index(bound - 1, 0)).toString().toStdString(), line(3 * bound + 249));
}

// A broker's error text of any length becomes a line a person can read: cut at a character
// boundary (never inside a UTF-8 sequence) and marked as cut, so the log's size is bounded in
// bytes as well as in lines.
TEST_F(ControllerForm, LongLogLinesAreCutAtACharacterBoundary)
{
    auto* form = Create([](TCVOrderServerForm& f) { f.Settings.AutoConnect = false; });
    const std::size_t n = kLogLineBytes;
    const std::string a(n, 'a');
    struct Case {
        const char* what;
        std::string text;
        // For example, a two-byte character starting at byte n-1 would be split by a cut at n, so
        // only n-1 bytes are kept and the rest is counted as cut.
        std::size_t kept;   // bytes kept; the whole text when it is not cut
    } cases[] = {
        {"at the bound", a, n},
        {"50 KB", std::string(50 * 1024, 'e'), n},
        {"two-byte character across the cut", a.substr(1) + "\xC3\xA9" + "tail", n - 1},
        {"three-byte character, cut after its second byte", a.substr(2) + "\xE2\x82\xAC" + "tail", n - 2},
        {"four-byte character across the cut", a.substr(1) + "\xF0\x9F\x98\x80" + "tail", n - 1},
        {"character ending at the cut", a.substr(2) + "\xC3\xA9" + "tail", n},
        {"no UTF-8: a run of continuation bytes", std::string(n + 10, '\x80'), n},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        form->HandleError(c.text);
        // Text within the bound is logged unchanged; longer text keeps c.kept bytes and ends with
        // the count of dropped bytes, so the 50 KB case reports 50*1024 - n bytes cut.
        const std::string expected = c.text.size() <= n ? c.text
                                                        : c.text.substr(0, c.kept) + " [... " +
                                                              std::to_string(c.text.size() - c.kept) + " bytes cut]";
        EXPECT_EQ(form->LogLines().back(), expected);
    }
}

namespace {
// A message number outside the controller's own messages, used only to make the subclass throw.
constexpr platform::UINT kThrowingMessage = 4999;

// Throws for kThrowingMessage and passes every other message to the real window procedure.
class ThrowingForm : public TCVOrderServerForm {
public:
    using TCVOrderServerForm::TCVOrderServerForm;
    void WndProc(platform::Message& message) override
    {
        if (message.Msg == kThrowingMessage)
            throw std::runtime_error("handler failed");
        TCVOrderServerForm::WndProc(message);
    }
};
} // namespace

TEST_F(ControllerForm, AnExceptionInAHandlerRemovesTheIconAndTheLoopGoesOn)
{
    auto* form = new ThrowingForm([](TCVOrderServerForm& f) { f.Settings.AutoConnect = false; });
    // Built without Create but still assigned to the global pointer, so TearDown retires it like
    // any other form.
    CVOrderServerForm = form;
    EXPECT_TRUE(form->TrayIconAdded());
    // Posted through the real queue, so the exception comes out of the message loop rather than
    // out of a direct call.
    ASSERT_TRUE(platform::PostMessage(form->Handle(), kThrowingMessage, 0, 0));
    auto logged = [&] {
        const auto lines = form->LogLines();
        return std::find(lines.begin(), lines.end(), "handler failed") != lines.end();
    };
    ASSERT_TRUE(PumpUntil(logged));
    EXPECT_FALSE(form->TrayIconAdded());
    EXPECT_FALSE(form->isVisible()); // nothing is shown
    // Later messages are still handled: the startup message opens the ready gate.
    EXPECT_TRUE(PumpUntil([&] { return form->Ready.load(); }));
    // The page catches up with every logged line, the failure text included, showing that
    // refreshes are still handled after the exception.
    EXPECT_TRUE(PumpUntil([&] { return form->Memo_Log->model()->rowCount() == int(form->LogLines().size()); }));
    // A status refresh changes the icon's tip but does not bring the icon back.
    platform::Message refresh{WM_SRV_REFRESHSTATUS, 0, 0, 0};
    // The status refresh still updates the tray tip text, but the removed icon stays removed.
    form->WndProc(refresh);
    EXPECT_EQ(form->TrayTip(), "RoravIdirar (ZAD) - Not Connected");
    EXPECT_FALSE(form->TrayIconAdded());
}

TEST_F(ControllerForm, ReferenceTimeIsLocalTimeWithoutInternetTime)
{
    auto* form = Create([](TCVOrderServerForm& f) { f.Settings.AutoConnect = false; });
    TDateTime before = dt::Now();
    // Without internet time, ReferenceTime lies between two local clock readings taken around it.
    TDateTime t = form->ReferenceTime();
    TDateTime after = dt::Now();
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
}
