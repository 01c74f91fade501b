// Where a function of a 64-bit ELF program starts in its file, found by its
// (mangled) name in the symbol table: the offset a uprobe is set at. A
// stripped program has no such table, and then the answer is an error.

#pragma once

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace elfSymbol {

namespace detail {

template <typename T> bool readAt(std::ifstream &f, uint64_t at, T &out, size_t count = 1)
{
    f.seekg(std::streamoff(at));
    return bool(f.read(reinterpret_cast<char *>(&out), std::streamsize(sizeof(T) * count)));
}

} // namespace detail

// Sets `offset` and returns true, or says in `error` why not.
inline bool fileOffset(const std::string &path, const std::string &symbol, uint64_t &offset, std::string &error)
{
    std::ifstream f(path, std::ios::binary);
    Elf64_Ehdr eh{};
    if (!f || !detail::readAt(f, 0, eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shentsize != sizeof(Elf64_Shdr) ||
        eh.e_phentsize != sizeof(Elf64_Phdr)) {
        error = path + " is not a 64-bit ELF file";
        return false;
    }
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    if (eh.e_shnum == 0 || !detail::readAt(f, eh.e_shoff, sections[0], sections.size())) {
        error = path + ": cannot read its section headers";
        return false;
    }
    uint64_t address = 0;
    bool haveTable = false;
    for (const Elf64_Shdr &table : sections) {
        if (table.sh_type != SHT_SYMTAB && table.sh_type != SHT_DYNSYM) continue;
        if (table.sh_link >= sections.size() || table.sh_entsize != sizeof(Elf64_Sym)) continue;
        haveTable = true;
        const Elf64_Shdr &names = sections[table.sh_link];
        std::vector<char> text(names.sh_size + 1, '\0');
        std::vector<Elf64_Sym> symbols(table.sh_size / sizeof(Elf64_Sym));
        if (symbols.empty() || !detail::readAt(f, names.sh_offset, text[0], names.sh_size) ||
            !detail::readAt(f, table.sh_offset, symbols[0], symbols.size()))
            continue;
        for (const Elf64_Sym &s : symbols) {
            if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_value == 0 || s.st_name >= names.sh_size) continue;
            if (symbol == &text[s.st_name]) {
                address = s.st_value;
                break;
            }
        }
        if (address != 0) break;
    }
    if (address == 0) {
        error = haveTable ? "no function " + symbol + " in " + path : path + " has no symbol table (stripped?)";
        return false;
    }
    // The uprobe wants the place in the file: the loaded segment that holds
    // the address says where its bytes come from.
    for (uint16_t i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph{};
        if (!detail::readAt(f, eh.e_phoff + uint64_t(i) * sizeof(ph), ph)) break;
        if (ph.p_type == PT_LOAD && address >= ph.p_vaddr && address < ph.p_vaddr + ph.p_filesz) {
            offset = address - ph.p_vaddr + ph.p_offset;
            return true;
        }
    }
    error = "function " + symbol + " of " + path + " lies in no loaded segment";
    return false;
}

} // namespace elfSymbol
