/*
 * Recycles packet buffers through a last-in, first-out free list, allocating only when it is
 * empty.
 */
#include "buffers.h"

#include <cstdlib>
#include <new>

namespace host {

Buffer *Pool::get() {
    if (Buffer *b = free_) {
        free_ = b->next;
        return b;
    }
    if (made_ == limit_) return nullptr;
    void *mem = std::aligned_alloc(alignof(Buffer), sizeof(Buffer));
    if (mem == nullptr) return nullptr;
    // Counted after the null check, so a failed allocation uses up none of the limit.
    made_++;
    auto *b = new (mem) Buffer;
    b->owner = this;
    b->next = nullptr;
    return b;
}

// Putting back a buffer already in the list would make it loop.
void Pool::put(Buffer *b) {
    b->next = free_;
    free_ = b;
}

bool Pool::get(void *&handle, unsigned char *&data) {
    Buffer *b = get();
    if (b == nullptr) return false;
    handle = b;
    data = b->data;
    return true;
}

} // namespace host
