// What the system's dynamic loader takes on trust in a shared library's image, checked before the image reaches it.
#pragma once

#include "formats/bytes.h"

namespace vrek {

// Why the dynamic loader could not load a shared library's image safely, or null where it could. The loader believes
// the headers that it reads: it maps, zeroes, protects, reads and calls wherever they point, asserts on entries that it
// does not know, and a page that it maps past the file's end faults when it is first touched. Any of these would end
// the process inside the loader, so an image is refused here unless all of this holds:
// - its ELF header, its program header table and the bytes of every segment lie inside its `size` bytes;
// - it has loadable segments, in order of address and apart (no two share a page), each with a `p_memsz` that is not 0
//   and at least its `p_filesz`, and no address range wraps;
// - the dynamic segment (writable if it says so), the program header table's own, the property, note, unwinding and
//   thread-local data segments each lie in the part of one loadable segment that the file fills, the program header
//   table's at the offset where the file holds it; the range made read-only after relocation lies in the pages of one
//   writable loadable segment;
// - the dynamic section ends with its terminator inside its segment, and every table that it names (strings, symbols,
//   both kinds of hash table, relocations, version records, the arrays of init and fini functions, the global offset
//   table) has its size, lies in the loaded memory, the tables that the loader reads in the part that the file fills,
//   and has entries of the size and kind that this machine's loader knows; the init and fini functions lie in
//   executable segments, and every name that an entry, a symbol or a version record gives lies inside the strings;
// - each relocation writes inside a loadable segment, a writable one unless the image asks for text relocations, and
//   names a symbol of the table.
// What a package's code and data do once it runs is its own, trusted as the package is (its init and fini functions,
// the symbols' values, the unwinding tables' contents). What is no 64-bit little-endian ELF image, or is one for
// another machine or of another type, or whose table entries have another size than this machine's, is left to the
// loader, which refuses it itself; of a 32-bit image, which the loader refuses too, only the file ranges are checked.
const char* findImageDamage(Bytes image);

}  // namespace vrek
