// Broker status events for orders the host did not place (external orders) beside the same events
// for host orders, at 10,000 and 100,000 orders of each kind, in one run: the cost per event of
// either kind should stay flat as the lists grow, so the ratio stays near 1. Events alternate in
// blocks of 1,000 so both kinds see the same machine load; printed with the spread over rounds.
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <memory>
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
    EventQueueThread.store(nullptr);
    platform::SetPostHook(nullptr);
    return 0;
}
