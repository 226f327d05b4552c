#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

// Byte count for n elements of size elementSize. A count whose byte size does
// not fit the size type asks for the largest size instead, so the allocation
// fails rather than yielding a block shorter than n elements.
inline std::size_t blockBytes(std::size_t n, std::size_t elementSize) {
    if (n > std::numeric_limits<std::size_t>::max() / elementSize)
        return std::numeric_limits<std::size_t>::max();
    return n * elementSize;
}

// A zero-filled block of n elements of T; failure throws std::bad_alloc.
template <class T>
T* allocateBlock(std::size_t n) {
    const std::size_t bytes = blockBytes(n, sizeof(T));
    T* block = static_cast<T*>(::operator new(bytes));
    // A block exists only when it holds n elements; no object can exceed
    // PTRDIFF_MAX bytes, which the bound tells the compiler.
    const std::size_t limit = std::size_t(PTRDIFF_MAX) / sizeof(T);
    for (std::size_t i = 0; i < n && i < limit; ++i) block[i] = T();
    return block;
}

template <class T>
void freeBlock(T* block) {
    ::operator delete(static_cast<void*>(block));
}
