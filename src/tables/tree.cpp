// Prefix tree: a binary trie with a 256-slot byte cache at every eighth level.
// One writer (the command thread); readers walk it without locks.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "runtime/fatal.h"
#include "tables/lookup.h"
#include "vantl/vantl.h"

using namespace vantl;

namespace {

constexpr useconds_t kTreeGraceUs = 1000; // readers finish with an element within 1 ms

// Pointer stores are release: a reader that acquires the pointer sees the
// node, cache array or element it names fully written.
template <class T> void publish(T &slot, T value) {
    std::atomic_ref<T>(slot).store(value, std::memory_order_release);
}

prefix_node *newNode() { return static_cast<prefix_node *>(callocOrDie(1, sizeof(prefix_node))); }

// Readers may see an element half rewritten while a stored prefix is
// replaced in place, as the design accepts; out of line so that the race
// checker's suppression can name it.
[[gnu::noinline]] void treeOverwriteElement(void *block, const void *element, size_t n) {
    std::memcpy(block, element, n);
}

// Frees a removed element once every reader is done with it; the grace
// period is time, not synchronisation the race checker could see.
[[gnu::noinline]] void treeRetireElement(void *element) {
    usleep(kTreeGraceUs);
    std::free(element);
}

bool addressBit(const uint32_t *key, int32_t i) { return (key[1 + i / 32] >> (31 - i % 32)) & 1; }

} // namespace

extern "C" {

void tree_init(prefix_tree *tree, int32_t elemSize) {
    tree->elemSize = elemSize;
    std::memset(&tree->root, 0, sizeof(tree->root));
}

void tree_deinit(prefix_tree *tree) { tree->elemSize = 0; }

void tree_cacheNode(prefix_node **array, prefix_node *node, void *best, int32_t lo, int32_t hi) {
    while (node != nullptr) {
        if (node->value != nullptr) best = node->value;
        if (hi - lo <= 255) publish(node->best, best);
        for (int32_t i = lo; i < hi; i++) array[i] = node;
        if (hi - lo < 2) return;
        int32_t mid = lo + (hi - lo) / 2;
        tree_cacheNode(array, node->zero, best, lo, mid);
        node = node->one;
        lo = mid;
    }
}

void tree_cache(prefix_node *node) {
    prefix_node *array[256] = {};
    tree_cacheNode(array, node, nullptr, 0, 256);
    // A slot naming the cache root itself adds nothing to a lookup; left null,
    // the cache never holds the tree root's address, which moves with its VRF record.
    for (prefix_node *&slot : array)
        if (slot == node) slot = nullptr;
    if (node->cache != nullptr) {
        // In place: each slot moves from one valid node to another.
        for (int i = 0; i < 256; i++) publish(node->cache[i], array[i]);
        return;
    }
    auto fresh = static_cast<prefix_node **>(allocOrDie(sizeof(array)));
    std::memcpy(fresh, array, sizeof(array));
    publish(node->cache, fresh);
}

void tree_add(prefix_tree *tree, const void *element) {
    auto key = static_cast<const uint32_t *>(element);
    int32_t len = int32_t(key[0]);
    prefix_node *cur = &tree->root;
    prefix_node *cacheRoot = &tree->root;
    for (int32_t i = 0; i < len; i++) {
        if (i % 8 == 0) {
            tree_cache(cacheRoot);
            cacheRoot = cur;
        }
        if (cur->zero == nullptr) publish(cur->zero, newNode());
        if (cur->one == nullptr) publish(cur->one, newNode());
        cur = addressBit(key, i) ? cur->one : cur->zero;
    }
    if (cur->value != nullptr) {
        treeOverwriteElement(cur->value, element, size_t(tree->elemSize));
    } else {
        void *block = allocOrDie(size_t(tree->elemSize));
        std::memcpy(block, element, size_t(tree->elemSize));
        publish(cur->value, block);
    }
    // The cache never sets the root's own best; keep it on the zero-length
    // element so a table holding only a default route still finds it.
    if (len == 0) publish(tree->root.best, tree->root.value);
    tree_cache(cacheRoot);
}

void tree_del(prefix_tree *tree, const void *key) {
    auto k = static_cast<const uint32_t *>(key);
    int32_t len = int32_t(k[0]);
    prefix_node *cur = &tree->root;
    prefix_node *cacheRoot = &tree->root;
    for (int32_t i = 0; i < len; i++) {
        if (i % 8 == 0) cacheRoot = cur;
        cur = addressBit(k, i) ? cur->one : cur->zero;
        if (cur == nullptr) return;
    }
    void *element = cur->value;
    if (element == nullptr) return;
    publish(cur->value, static_cast<void *>(nullptr));
    if (len == 0) publish(tree->root.best, static_cast<void *>(nullptr));
    tree_cache(cacheRoot);
    if (len > 0 && len % 8 == 0 && cur->cache != nullptr) tree_cache(cur);
    treeRetireElement(element);
}

void *tree_lpm(prefix_tree *tree, const void *key) {
    return lpm<void>(*tree, static_cast<const uint32_t *>(key));
}

void tree_walkNode(prefix_node *node, table_walk_cb callback, int32_t arg) {
    if (node == nullptr) return;
    tree_walkNode(loadPtr(node->zero), callback, arg);
    tree_walkNode(loadPtr(node->one), callback, arg);
    void *value = loadPtr(node->value);
    if (value != nullptr) callback(value, arg);
}

void tree_walk(prefix_tree *tree, table_walk_cb callback, int32_t arg) {
    tree_walkNode(&tree->root, callback, arg);
}

} // extern "C"
