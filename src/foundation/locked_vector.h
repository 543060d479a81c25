#pragma once

#include <mutex>
#include <vector>

namespace Corvanta::StdUtil {

// A std::vector beside a recursive mutex; owners lock `mutex` for every access to `vector`.
template <typename T>
class LockedVector {
public:
    std::vector<T> vector;
    mutable std::recursive_mutex mutex;

    bool IsEmpty() const {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        return vector.empty();
    }
};

}  // namespace Corvanta::StdUtil
