// Packet buffers. Every thread that builds packets owns one buffer source and
// is its only user, so taking and returning a buffer needs no lock. The
// library sees a buffer's handle; what the handle is belongs to the source
// (a Buffer here, an mbuf in the DPDK back-end).
#pragma once

#include <cstddef>

#include "vantl/vantl.h"

namespace host {

class BufferSource {
  public:
    virtual ~BufferSource() = default;
    // A VANTL_BUFSIZE buffer and its handle; false when none is left.
    virtual bool get(void *&handle, unsigned char *&data) = 0;
    virtual void put(void *handle) = 0;
    virtual bool owns(const void *handle) const = 0;
    // True when the handles are DPDK mbufs that a DPDK port may send as they are.
    virtual bool mbufs() const { return false; }
    // Called once on the thread that will use the source.
    virtual void attachThread() {}
};

class Pool;

struct alignas(64) Buffer {
    Pool *owner;
    Buffer *next;
    alignas(64) unsigned char data[VANTL_BUFSIZE];
};

class Pool final : public BufferSource {
  public:
    // `limit` bounds how many buffers the pool ever makes.
    explicit Pool(size_t limit) : limit_(limit) {}
    Pool(const Pool &) = delete;
    Pool &operator=(const Pool &) = delete;

    Buffer *get();
    void put(Buffer *b);

    bool get(void *&handle, unsigned char *&data) override;
    void put(void *handle) override { put(static_cast<Buffer *>(handle)); }
    bool owns(const void *handle) const override {
        return handle != nullptr && static_cast<const Buffer *>(handle)->owner == this;
    }

  private:
    Buffer *free_ = nullptr;
    size_t made_ = 0;
    size_t limit_;
};

} // namespace host
