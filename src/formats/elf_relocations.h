// The relocations that this machine's dynamic loader applies to a shared library, each as one row: the bytes that it
// writes at its offset, and what it takes them from. The check of a package's image judges every relocation by its
// row, for what it writes, what the slots of the init and fini arrays hold after it, and what its symbol must be; a
// kind without a row is one that the loader refuses to apply.
#pragma once

#include <elf.h>

#include <cstdint>
#include <optional>

namespace vrek {

// What a relocation takes the bytes that it writes from, and so what its symbol or addend may point at.
enum class RelocationSource : uint8_t {
  kNothing,         // it writes nothing
  kImageAddress,    // the load's base plus the addend
  kSymbolAddress,   // the address of the symbol that the loader finds, a function that an IFUNC chooses in its place
  kChosenFunction,  // what the function at the load's base plus the addend answers, which must lie in code
  kThreadLocal,     // thread-local data of the library that defines the symbol, which must have some
  kSymbolSize,      // the size of the symbol that the loader finds, which must be found
  kSymbolBytes,     // a copy of the bytes of the symbol that the loader finds, as many as its size
  kPartOfAddress,   // the low half of an address, which no slot of functions can hold
};

struct RelocationKind {
  uint32_t type;
  uint8_t writes;  // bytes at the offset; a copy writes its symbol's size
  RelocationSource source;
  bool addsAddend;  // to the address or value that it takes
};

inline constexpr RelocationKind kLoaderRelocations[] = {
    {R_X86_64_NONE, 0, RelocationSource::kNothing, false},
    {R_X86_64_RELATIVE, 8, RelocationSource::kImageAddress, true},
    {R_X86_64_RELATIVE64, 8, RelocationSource::kImageAddress, true},
    {R_X86_64_64, 8, RelocationSource::kSymbolAddress, true},
    {R_X86_64_GLOB_DAT, 8, RelocationSource::kSymbolAddress, false},
    {R_X86_64_JUMP_SLOT, 8, RelocationSource::kSymbolAddress, false},
    {R_X86_64_32, 4, RelocationSource::kPartOfAddress, true},
    {R_X86_64_PC32, 4, RelocationSource::kPartOfAddress, true},
    {R_X86_64_IRELATIVE, 8, RelocationSource::kChosenFunction, true},
    // A module's number, an offset in its block or from the thread's pointer, and a descriptor of two words: the
    // function that finds the data and its argument.
    {R_X86_64_DTPMOD64, 8, RelocationSource::kThreadLocal, false},
    {R_X86_64_DTPOFF64, 8, RelocationSource::kThreadLocal, true},
    {R_X86_64_TPOFF64, 8, RelocationSource::kThreadLocal, true},
    {R_X86_64_TLSDESC, 16, RelocationSource::kThreadLocal, true},
    {R_X86_64_SIZE32, 4, RelocationSource::kSymbolSize, true},
    {R_X86_64_SIZE64, 8, RelocationSource::kSymbolSize, true},
    {R_X86_64_COPY, 0, RelocationSource::kSymbolBytes, false},
};

inline std::optional<RelocationKind> loaderRelocation(uint64_t type) {
  for (const RelocationKind& kind : kLoaderRelocations) {
    if (kind.type == type) return kind;
  }
  return std::nullopt;
}

}  // namespace vrek
