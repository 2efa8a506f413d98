// libFuzzer target: the .imx header and file table parser. The input is a whole container
// file. It is parsed from memory and through the buffered file reader (both must agree),
// and a table written back from the parsed records must parse to the same records.
#include "quillon/container.hpp"
#include "quillon/rawfile.hpp"
#include "memfile.hpp"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>

using namespace quillon;

namespace {

bool same(const Table& a, const Table& b) {
    if (a.fault != b.fault || a.count != b.count || a.records.size() != b.records.size() ||
        a.partial_name != b.partial_name)
        return false;
    for (std::size_t i = 0; i < a.records.size(); ++i) {
        const auto& x = a.records[i];
        const auto& y = b.records[i];
        if (x.name != y.name || x.offset != y.offset || x.size != y.size) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MemorySource mem(data, size);
    Table table = parse_table(mem);

    // Every byte the records hold came from the input.
    std::size_t held = 0;
    for (const auto& r : table.records) held += 18 + r.name.size();
    if (!table.records.empty() && held + kHeaderSize > size) std::abort();

    static fuzz::MemFile file;
    file.fill(data, size);
    RawFile raw = RawFile::open_read(file.path());
    FileSource src(raw);
    if (!same(table, parse_table(src))) std::abort();

    if (table.fault == TableFault::none) {
        std::vector<EntryView> entries;
        for (const auto& r : table.records)
            entries.push_back(EntryView{r.name, nullptr, static_cast<std::size_t>(r.size)});
        std::string head = build_header_and_table(entries);
        MemorySource again(reinterpret_cast<const std::uint8_t*>(head.data()), head.size());
        Table back = parse_table(again);
        if (back.fault != TableFault::none || back.records.size() != table.records.size())
            std::abort();
        for (std::size_t i = 0; i < back.records.size(); ++i) {
            if (back.records[i].name != table.records[i].name ||
                back.records[i].size != static_cast<std::size_t>(table.records[i].size))
                std::abort();
        }
    }
    return 0;
}
