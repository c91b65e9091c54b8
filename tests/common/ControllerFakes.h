#pragma once
// A controller with a scriptable broker proxy, a recording host callback object and an event
// queue whose posts are recorded instead of delivered (the tests hand the messages over).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/CVOrderServerDBUnit.h"
#include "core/CVOrderServerFormUnit.h"
#include "core/OrderIntake.h"
#include "platform/Messages.h"
#include "platform/OleObject.h"
#include "platform/Variant.h"
#include "support/EventQueueThreadUnit.h"

namespace controller_fakes {

struct Post {
    std::uint32_t msg;
    std::intptr_t wparam;
    int retryMode;
    int delayMs;
    bool direct;
};

// A late-bound object whose methods the test sets; every call is recorded by name.
struct FakeObject {
    std::shared_ptr<platform::DispatchTable> object = std::make_shared<platform::DispatchTable>();
    std::vector<std::string> calls;
    // Methods that raise instead of answering (after running, when failAfterBody is set).
    std::map<std::string, std::string> failing;
    bool failAfterBody = false;

    void On(const std::string& name, std::function<platform::Variant(platform::DispArgs&)> body)
    {
        object->Add(name, [this, name, body](platform::DispArgs& args) {
            calls.push_back(name);
            if (failing.count(name) && !failAfterBody)
                throw platform::OleError(platform::E_FAIL, failing[name]);
            platform::Variant result = body(args);
            if (failing.count(name))
                throw platform::OleError(platform::E_FAIL, failing[name]);
            return result;
        });
    }
    int Count(const std::string& name) const { return int(std::count(calls.begin(), calls.end(), name)); }
};

// One news call the host received: the method and its arguments as they arrived.
struct News {
    std::string method;
    platform::DispArgs args;
};

struct FakeHost : FakeObject {
    std::vector<News> news;
    // Runs inside a news call after it is recorded (may change by-reference arguments).
    std::function<void(const std::string&, platform::DispArgs&)> inside;
    // A failing host call is still recorded: the host saw it but answered with an error.
    FakeHost()
    {
        failAfterBody = true;
        for (const char* m : {"OnOrderStatusUpdate", "OnAccountInfoUpdate", "OnAccountListUpdate",
                              "OnPositionInfoUpdate", "OnHeartBeatUpdate"}) {
            On(m, [this, m](platform::DispArgs& a) {
                news.push_back({m, a});
                if (inside)
                    inside(m, a);
                return platform::Variant();
            });
        }
    }
    std::vector<News> Of(const std::string& method) const
    {
        std::vector<News> out;
        for (const auto& n : news)
            if (n.method == method)
                out.push_back(n);
        return out;
    }
};

class ControllerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        queue = std::make_shared<TkvEventQueueThread>(std::make_shared<TkvEventQueueBuffer>(5000));
        queue->SetTickSource([this] { return ticks; });
        queue->SetPoster([this](platform::WindowTarget*, std::uint32_t msg, platform::WPARAM wp, platform::LPARAM,
                                platform::DWORD&) {
            posts.push_back({msg, static_cast<std::intptr_t>(wp), -1, -1, false});
            return true;
        });
        EventQueueThread.store(queue);
        platform::SetPostHook([this](platform::HWND, platform::UINT msg, platform::WPARAM wp, platform::LPARAM) {
            posts.push_back({msg, static_cast<std::intptr_t>(wp), -1, -1, true});
            return true;
        });
        platform::SetOleObjectFactory([this](const std::string&, platform::ObjectMade done) {
            if (holdCreation)
                heldCreations.push_back(std::move(done));
            else
                done(host.object, nullptr);
        });
        form = std::make_unique<TCVOrderServerForm>();
        form->Settings.AcceptOrders = true;
        form->Settings.AutoConnect = true;
        form->ProxyCreated = form->LoggedIn = form->OrderLinkUp = form->ThirdLinkUp = true;
        form->Ready = true;
        form->BrokerProxy = platform::Variant(platform::DispatchPtr(proxy.object));
        Flush();
        posts.clear();
    }
    void TearDown() override
    {
        form.reset();
        platform::SetPostHook(nullptr);
        platform::SetOleObjectFactory(nullptr);
        EventQueueThread.store(nullptr);
    }

    // Everything queued and due by now reaches the recorder.
    void Flush()
    {
        queue->TransferIncoming();
        while (queue->IncomingCount() || !queue->DeliverNext())
            queue->TransferIncoming();
    }
    // Lets `ms` pass on the queue's clock and records what became due.
    void Advance(std::uint64_t ms)
    {
        ticks += ms;
        Flush();
    }
    std::vector<Post> Taken()
    {
        Flush();
        auto out = posts;
        posts.clear();
        return out;
    }
    int CountPosted(std::uint32_t msg)
    {
        Flush();
        return int(std::count_if(posts.begin(), posts.end(), [&](const Post& p) { return p.msg == msg; }));
    }
    // Hands every recorded post of these messages to the controller, in order.
    void Deliver(std::initializer_list<std::uint32_t> msgs)
    {
        for (const Post& p : Taken()) {
            if (std::find(msgs.begin(), msgs.end(), p.msg) == msgs.end())
                continue;
            platform::Message m{p.msg, static_cast<platform::WPARAM>(p.wparam), 0, 0};
            form->WndProc(m);
        }
    }
    void StartHost() { form->StartOrderProcessing(); }
    // The host's factory answers only when the test says so (AnswerCreation), in any order.
    bool holdCreation = false;
    std::vector<platform::ObjectMade> heldCreations;
    void AnswerCreation(std::size_t i) { heldCreations.at(i)(host.object, nullptr); }

    std::uint64_t ticks = 1000000;
    std::vector<Post> posts;
    std::shared_ptr<TkvEventQueueThread> queue;
    FakeObject proxy;
    FakeHost host;
    std::unique_ptr<TCVOrderServerForm> form;
};

} // namespace controller_fakes
