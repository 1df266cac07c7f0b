/* The RAM loader runs where it is linked: in RAM at 0x10000400, above the
   boot ROM's ISP work area (0x1000017C to 0x1000025B) and where "W" may write
   on every part. Its parameters come first, the entry point right after them,
   then the boot part (which the boot ROM's "W" puts in RAM) and the rest
   (which the boot part receives) from _loader_rest on, with the inflater
   last, from _loader_inflater, which the host leaves out of the rest on a
   part with too little RAM for it.
   Its buffer begins at _loader_inflater and goes up to IAP's 32 bytes at the
   top of RAM.
   Once it runs, the ISP's RAM below it is free (IAP 57 sets it up afresh):
   its variables live there, away from its code (an emulator translating the
   code pays for every store near it), and its own stack, from
   _loader_stack_top down, with room for its deepest call and IAP's 128 bytes
   below it (scripts/build-loader.sh checks). */
MEMORY
{
    scratch (rw) : ORIGIN = 0x10000000, LENGTH = 0x400
    ram (rwx)    : ORIGIN = 0x10000400, LENGTH = 0x1C00
}

ENTRY(loader_entry)

SECTIONS
{
    .image :
    {
        KEEP(*(.params))
        _loader_entry = .;
        KEEP(*(.boot.entry))
        *(.boot .boot.*)
        . = ALIGN(4);
        _loader_rest = .;
        EXCLUDE_FILE(*inflate.o) *(.text .text.*)
        EXCLUDE_FILE(*inflate.o) *(.rodata .rodata.*)
        *(.data .data.*)
        . = ALIGN(4);
        _loader_inflater = .;
        *(.inflater)
        *inflate.o(.text .text.* .rodata .rodata.*)
        . = ALIGN(4);
        _loader_image_end = .;
    } > ram

    _loader_end = .;

    .bss (NOLOAD) :
    {
        _loader_bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(4);
        _loader_bss_end = .;
    } > scratch

    .noinit (NOLOAD) :
    {
        *(.noinit)
        . = ALIGN(8);
        _loader_scratch_end = .;
    } > scratch

    _loader_stack_top = ORIGIN(ram);

    /DISCARD/ :
    {
        *(.ARM.exidx*)
        *(.comment)
    }
}

ASSERT(_loader_entry == ORIGIN(ram) + 28, "the entry must follow the 28 bytes of parameters")
