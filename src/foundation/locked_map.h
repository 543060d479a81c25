#pragma once

#include <map>
#include <mutex>

namespace Corvanta::StdUtil {

// A std::map beside a recursive mutex. Each operation below locks for its own duration; owners
// lock `mutex` themselves around compound operations (test-then-erase, increments, iteration)
// and for as long as they use a reference from operator[].
template <typename K, typename V>
class LockedMap {
public:
    std::map<K, V> map;
    mutable std::recursive_mutex mutex;

    bool Contains(const K& key) const {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        return map.find(key) != map.end();
    }

    // Inserts a value-initialised element when the key is absent.
    V& operator[](const K& key) {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        return map[key];
    }

    // A copy taken under the lock; an absent key is not inserted.
    V Get(const K& key, const V& fallback) const {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        const auto it = map.find(key);
        return it == map.end() ? fallback : it->second;
    }

    bool IsEmpty() const {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        return map.empty();
    }
};

}  // namespace Corvanta::StdUtil
