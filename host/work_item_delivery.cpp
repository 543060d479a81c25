#include "work_item_delivery.h"

#include <deque>
#include <mutex>
#include <utility>

namespace PxIpcHost {

using Corvanta::PellixServices::HostUiWorkItem;

void DeliverWorkItems(Corvanta::PellixServices::HostUiDispatcher& dispatcher) {
    std::deque<HostUiWorkItem> items;
    {
        std::lock_guard<std::mutex> guard(dispatcher.lock);
        items.swap(dispatcher.queue);
    }
    // Delivered without the lock: a delivery may append new items.
    for (HostUiWorkItem& item : items) {
        if (item.target == nullptr) {
            continue;
        }
        item.target->messageCode = static_cast<std::int32_t>(item.code);
        item.target->HandleMainThreadMessage(item.text, item.flag);
    }
}

}  // namespace PxIpcHost
