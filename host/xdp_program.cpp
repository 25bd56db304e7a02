// The compiled XDP program, built into the executable so that nothing has to
// be found on disk at run time.
asm(".pushsection .rodata\n"
    ".balign 8\n"
    ".globl vantlXdpObject\n"
    "vantlXdpObject:\n"
    ".incbin \"" VANTL_XDP_OBJECT "\"\n"
    ".globl vantlXdpObjectEnd\n"
    "vantlXdpObjectEnd:\n"
    ".popsection\n");
