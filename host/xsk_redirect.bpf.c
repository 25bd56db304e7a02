// The XDP program of the AF_XDP back-end: each frame goes to the host's
// socket for its receive queue; frames of a queue without one go on to the
// kernel's stack.
#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>

struct {
    __uint(type, BPF_MAP_TYPE_XSKMAP);
    __uint(max_entries, 256);
    __type(key, __u32);
    __type(value, __u32);
} xsks SEC(".maps");

SEC("xdp")
int redirect_to_host(struct xdp_md *ctx) {
    return bpf_redirect_map(&xsks, ctx->rx_queue_index, XDP_PASS);
}

char _license[] SEC("license") = "GPL";
