// Whole-value atomic access to plain fields that one thread writes while
// another reads without a common lock. The records keep their plain layout.
#pragma once

template <typename T>
inline T Sys_AtomicLoad(const T *field)
{
    return __atomic_load_n(field, __ATOMIC_ACQUIRE);
}

template <typename T, typename V>
inline void Sys_AtomicStore(T *field, V value)
{
    __atomic_store_n(field, static_cast<T>(value), __ATOMIC_RELEASE);
}
