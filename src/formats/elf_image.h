// What the system's dynamic loader takes on trust in a shared library's image, checked before the image reaches it.
#pragma once

#include "formats/bytes.h"

namespace vrek {

class SymbolScope;

// Why the dynamic loader could not load a shared library's image safely, or null where it could. The loader believes
// the headers that it reads: it maps, zeroes, protects, reads and calls wherever they point, asserts on entries that it
// does not know, follows chains as long as they go, and opens whatever file a name leads it to. Any of these would end
// the process inside the loader or leave it waiting there, so an image is refused here unless all of this holds:
// - its ELF header, its program header table and the bytes of every segment lie inside its `size` bytes;
// - it has loadable segments, in order of address and apart (no two share a page), each with a `p_memsz` that is not 0
//   and at least its `p_filesz`, and no address range wraps;
// - the dynamic segment (writable if it says so), the program header table's own, the property, note and unwinding
//   segments each lie in the part of one readable loadable segment that the file fills, the program header table's at
//   the offset where the file holds it; in a note or property segment aligned to 8 bytes, which the loader walks note
//   by note, every header that it reads lies inside the segment, and so do the name and the descriptor of the note of
//   properties, by their stated sizes; the range made read-only after relocation lies in the pages of one writable
//   loadable segment;
// - thread-local data, if any, has a power-of-two alignment of at most 1 MiB and a size of at most 256 MiB, and the
//   file fills its first `p_filesz` bytes (a segment without file bytes may lie anywhere);
// - the dynamic section ends with its terminator inside its segment and names the strings, the symbols and a hash
//   table; every table that it names (those, relocations, version records, the arrays of init and fini functions, the
//   global offset table) has its size, lies in the loaded memory, the tables that the loader reads in the readable part
//   that the file fills, and has entries of the size and kind that this machine's loader knows;
// - every name that an entry, a symbol or a version record gives lies inside the strings, and every symbol with an
//   address for a value (an undefined one too, which the loader then takes as defined there) lies in loaded memory; a
//   needed library (or a filter) is named as a library, with ".so" and no folder, never as another file of the system,
//   in at most 255 bytes; the last search path of each kind, which the loader takes, has at most 256 folders of at
//   most 4,096 bytes each (the loader builds each path that it tries on its stack, and no file system takes longer
//   names);
// - a hash table lies whole in the part of a readable segment that the file fills: a GNU table's bloom filter, buckets
//   and chains, a SysV table's buckets and chains, each of whose chains ends; every version record names a library
//   that the image needs, and the symbols have their versions exactly where there are version records, each of an
//   index that a record gives; the libraries that the image needs, found as the loader finds them by the scope, are
//   regular files where the search first meets anything of their names;
// - each relocation is of a kind that the loader applies and is judged by that kind's row of `kLoaderRelocations`; it
//   names a symbol of the table and writes its row's bytes inside a loadable segment, a writable one unless the image
//   asks for text relocations, and never over a table that the loader reads while it relocates; a copy writes and reads
//   only its symbol's size; the leading relocations that the image counts as relative are; a function that chooses an
//   implementation lies in code; a symbol whose size a relocation takes is not one that may go unfound;
// - a relocation of thread-local data that binds to the image itself (symbol 0, a local symbol such as a section's, a
//   hidden one) finds the image's thread-local data, and one that the loader looks up finds, if anything, thread-local
//   data of a library that has some: the scope looks it up as the loader does, in the libraries loaded already, then
//   in the image, then in those that it needs, breadth first;
// - every slot of the init and fini arrays, once relocated, holds an address of code, what a function of the image's
//   chose for it, or names a function of another library than the loader, and the init and fini entries are addresses
//   of code: code is the part of an executable segment that the file fills.
// What a package's code and data do once it runs is its own, trusted as the package is: which of its functions its
// slots and symbols name, what its unwinding tables say, what its kernels do. What is no 64-bit little-endian ELF
// image, or is one for another machine or of another type, or whose table entries have another size than this
// machine's, is left to the loader, which refuses it itself; of a 32-bit image, which the loader refuses too, only the
// file ranges are checked. The check reads each table once, each name no further than its limit, each symbol that a
// thread-local relocation looks up once, and finds a segment by its address in a search, so its time grows with the
// image's size and little more. The image is what the loader then maps: a door checks the file that it loads.
const char* findImageDamage(Bytes image);
// As above, with the libraries that the loader would search for the image's symbols, and open for those that it needs,
// given; the first form searches those of this process, for an image whose "$ORIGIN" is no folder.
const char* findImageDamage(Bytes image, SymbolScope& scope);

}  // namespace vrek
