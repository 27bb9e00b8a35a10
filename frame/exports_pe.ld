/* The Windows module is reached only through its interface tables: the linker's
   export directory, empty as no symbol is exported, is dropped altogether. */
SECTIONS { /DISCARD/ : { *(.edata) } }
INSERT AFTER .text;
