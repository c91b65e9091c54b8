// Broker status events for orders the host did not place (external orders) beside the same events
// for host orders, at 10,000 and 100,000 orders of each kind, in one run: the cost per event of
// either kind should stay flat as the lists grow, so the ratio stays near 1. Events alternate in
// blocks of 1,000 so both kinds see the same machine load; printed with the spread over rounds.
// Then the take-over of an early external record (as when the broker's order id comes after its
// status events) at 10,000 and 100,000 external records, blocks of each size alternating: the cost
// should not grow with the list, so the ratio stays near 1.
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/CVOrderServerDBUnit.h"
#include "core/CVOrderServerFormUnit.h"
#include "platform/Application.h"
#include "platform/DisplayPlatform.h"
#include "support/EventQueueThreadUnit.h"

namespace {

constexpr int kBlock = 1000;
constexpr int kRounds = 5;

// A host order with broker id brokerId, as if placed, sent and assigned.
void AddHostOrder(TCVOrderServerForm& form, int refId, int brokerId)
{
    auto item = std::make_unique<TCVOrderServerItem>();
    item->OrderRefId = refId;
    item->OrderSize = 1000000;
    item->BrokerOrderId = std::to_string(brokerId);
    std::lock_guard lock(form.OrderLock);
    form.Orders->IndexBrokerIdAt(form.Orders->Add(std::move(item)));
}

void Event(TCVOrderServerForm& form, int brokerId, int filled)
{
    form.HandleOrderStatusUpdate(brokerId, "ACC", "ES", 0, 1, 1000000, 1.0, 0, 0, filled, 1.0);
}

// One block of take-overs of records spread over the list, each put back at the end so the list
// keeps its size; the time per take-over in nanoseconds.
double TakeOverBlock(TCVOrderServerForm& form, int n, std::mt19937& random)
{
    std::uniform_int_distribution<int> pick(1, n);
    std::vector<std::string> keys;
    for (int i = 0; i < kBlock; ++i)
        keys.push_back(std::to_string(n + pick(random)));
    std::vector<std::unique_ptr<TCVOrderServerItem>> taken;
    taken.reserve(keys.size());
    QElapsedTimer t;
    t.start();
    for (const std::string& key : keys)
        taken.push_back(form.TakeExternalOrder(key));
    const double ns = double(t.nsecsElapsed());
    for (auto& record : taken)
        if (record)
            form.AddExternalOrder(std::move(record));
    return ns / kBlock;
}

void TakeOverTable()
{
    constexpr int kSmall = 10000, kLarge = 100000;
    std::vector<std::unique_ptr<TCVOrderServerForm>> forms;
    for (int n : {kSmall, kLarge}) {
        forms.push_back(std::make_unique<TCVOrderServerForm>());
        if (!forms.back()->Orders)
            forms.back()->Orders = std::make_shared<TCVOrderServerDB>();
        for (int k = 1; k <= n; ++k)
            Event(*forms.back(), n + k, 0);
    }
    std::mt19937 random(7);
    std::vector<double> smallUs, largeUs, ratios;
    for (int round = 0; round < kRounds; ++round) {
        double small = 0, large = 0;
        constexpr int kBlocks = 20;
        for (int b = 0; b < kBlocks; ++b) {
            small += TakeOverBlock(*forms[0], kSmall, random);
            large += TakeOverBlock(*forms[1], kLarge, random);
        }
        smallUs.push_back(small / kBlocks / 1000.0);
        largeUs.push_back(large / kBlocks / 1000.0);
        ratios.push_back(large / small);
    }
    std::sort(smallUs.begin(), smallUs.end());
    std::sort(largeUs.begin(), largeUs.end());
    std::sort(ratios.begin(), ratios.end());
    std::printf("\n%-26s %-26s %s\n", "take-over at 10,000 (us)", "take-over at 100,000 (us)",
                "100,000 : 10,000 (min..max)");
    std::printf("%-26.3f %-26.3f %.2f (%.2f..%.2f)\n", smallUs[kRounds / 2], largeUs[kRounds / 2],
                ratios[kRounds / 2], ratios.front(), ratios.back());
}

} // namespace

int main(int argc, char** argv)
{
    platform::ApplyDisplayPlatform(argc, argv);
    platform::Application app(argc, argv);
    // Posts go nowhere: only the table work is measured.
    auto queue = std::make_shared<TkvEventQueueThread>(std::make_shared<TkvEventQueueBuffer>(5000));
    queue->SetPoster([](platform::WindowTarget*, std::uint32_t, platform::WPARAM, platform::LPARAM,
                        platform::DWORD&) { return true; });
    EventQueueThread.store(queue);
    platform::SetPostHook([](platform::HWND, platform::UINT, platform::WPARAM, platform::LPARAM) { return true; });

    std::printf("%-10s %-22s %-22s %s\n", "orders", "host order event (us)", "external event (us)",
                "external : host (min..max)");
    for (int n : {10000, 100000}) {
        auto form = std::make_unique<TCVOrderServerForm>();
        if (!form->Orders)
            form->Orders = std::make_shared<TCVOrderServerDB>();
        // Host orders carry broker ids 1..n, external orders n+1..2n.
        for (int k = 1; k <= n; ++k) {
            AddHostOrder(*form, k, k);
            Event(*form, n + k, 0);
        }
        std::vector<double> hostUs, externalUs, ratios;
        for (int round = 1; round <= kRounds; ++round) {
            double hostNs = 0, externalNs = 0;
            for (int start = 1; start <= n; start += kBlock) {
                const int end = std::min(n, start + kBlock - 1);
                QElapsedTimer t;
                t.start();
                for (int k = start; k <= end; ++k)
                    Event(*form, k, round);
                hostNs += double(t.nsecsElapsed());
                t.restart();
                for (int k = start; k <= end; ++k)
                    Event(*form, n + k, round);
                externalNs += double(t.nsecsElapsed());
                queue->TransferIncoming();
                while (queue->IncomingCount() || !queue->DeliverNext())
                    queue->TransferIncoming();
            }
            hostUs.push_back(hostNs / n / 1000.0);
            externalUs.push_back(externalNs / n / 1000.0);
            ratios.push_back(externalNs / hostNs);
        }
        std::sort(hostUs.begin(), hostUs.end());
        std::sort(externalUs.begin(), externalUs.end());
        std::sort(ratios.begin(), ratios.end());
        std::printf("%-10d %-22.2f %-22.2f %.2f (%.2f..%.2f)\n", n, hostUs[kRounds / 2], externalUs[kRounds / 2],
                    ratios[kRounds / 2], ratios.front(), ratios.back());
        form.reset();
    }
    TakeOverTable();
    EventQueueThread.store(nullptr);
    platform::SetPostHook(nullptr);
    return 0;
}
