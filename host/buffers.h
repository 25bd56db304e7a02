// Packet buffers. Every thread that builds packets owns one pool and is its
// only user, so taking and returning a buffer needs no lock; a buffer's
// handle, as the library sees it, is the Buffer itself.
#pragma once

#include <cstddef>

#include "vantl/vantl.h"

namespace host {

class Pool;

struct alignas(64) Buffer {
    Pool *owner;
    Buffer *next;
    alignas(64) unsigned char data[VANTL_BUFSIZE];
};

class Pool {
  public:
    // `limit` bounds how many buffers the pool ever makes.
    explicit Pool(size_t limit) : limit_(limit) {}
    Pool(const Pool &) = delete;
    Pool &operator=(const Pool &) = delete;

    Buffer *get();
    void put(Buffer *b);
    bool owns(const Buffer *b) const { return b != nullptr && b->owner == this; }

  private:
    Buffer *free_ = nullptr;
    size_t made_ = 0;
    size_t limit_;
};

} // namespace host
