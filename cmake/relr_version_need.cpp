// The C library's version GLIBC_ABI_DT_RELR among the program's needs, for a
// program whose relative relocations lld 14 packs (startup_layout.cmake). The
// C library's loader refuses a program with packed relocations that does not
// name this version; the GNU linker names it itself, lld 14 does not. A
// reference to the version's own symbol, which no relocation uses, is enough.
asm(".globl GLIBC_ABI_DT_RELR");
