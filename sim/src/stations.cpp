/*
 * Keeps four 65536-entry tables for each station in libmodbus mappings and moves them to and from
 * a text file. Loading runs in stages: the file is read whole under a size limit, cut into lines,
 * and each line is checked field by field before its value is set. Saving walks the same tables
 * and writes non-zero entries, which works because new mappings start as zeros. The constructor
 * allocates the mappings and the destructor frees them, so pointers handed out by mapping() live
 * as long as the Stations object.
 */
#include "stations.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include <sys/stat.h>

namespace sim {

namespace {
constexpr int kTableSize = 65536;
constexpr Table kTables[] = {Table::Coil, Table::Input, Table::Holding, Table::InputRegister};

constexpr off_t kMaxInitBytes = 16 << 20;

// Decimal digits only, at most 9 of them: "010" is 10, "0x10" is refused.
bool parseInt(const std::string& text, long& out)
{
    // Nine digits at most keeps the result below 1000000000, so strtol cannot overflow even where
    // long has 32 bits. Signs and spaces are refused too.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    out = std::strtol(text.c_str(), nullptr, 10);
    return true;
}

// The whole file, when it is a regular file of at most kMaxInitBytes; a
// FIFO or a device is refused before it is opened, so nothing blocks.
bool readRegularFile(const std::string& path, std::string& text, std::string& error)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    // stat follows symbolic links, so a link to a regular file passes.
    if (!S_ISREG(st.st_mode)) {
        error = path + ": not a regular file";
        return false;
    }
    if (st.st_size > kMaxInitBytes) {
        error = path + ": larger than " + std::to_string(kMaxInitBytes >> 20) + " MB";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // The size is checked again on the bytes read, because the file can grow between stat and the
    // read.
    if (text.size() > size_t(kMaxInitBytes)) {
        error = path + ": larger than " + std::to_string(kMaxInitBytes >> 20) + " MB";
        return false;
    }
    return true;
}

// Lines split at LF, CRLF or a lone CR, after a UTF-8 byte order mark.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    size_t i = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    std::string line;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n' || c == '\r') {
            lines.push_back(line);
            line.clear();
            // Steps over the LF of a CRLF pair; otherwise each such line would be followed by an
            // empty one and the line numbers in load's messages would drift.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            line += c;
        }
    }
    // A last line without a line end still counts, while a file ending in LF gives no extra empty
    // line.
    if (!line.empty()) lines.push_back(line);
    return lines;
}

bool hasControlByte(const std::string& line)
{
    // The unsigned type matters: UTF-8 bytes from 0x80 up would be negative as signed char and be
    // taken for control bytes.
    for (unsigned char c : line)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
    return false;
}
}  // namespace

Stations::Stations(const std::vector<int>& ids)
{
    for (int id : ids) {
        // A repeated id keeps its first mapping; allocating again would overwrite the pointer and
        // leak it.
        if (maps_.count(id)) continue;
        modbus_mapping_t* m = modbus_mapping_new(kTableSize, kTableSize, kTableSize, kTableSize);
        if (!m) throw std::runtime_error(std::string("cannot allocate the tables: ") + modbus_strerror(errno));
        maps_[id] = m;
    }
}

Stations::~Stations()
{
    for (auto& entry : maps_) modbus_mapping_free(entry.second);
}

int Stations::get(int station, Table t, int address) const
{
    // at() throws std::out_of_range for an unknown station. The address is not checked here, so
    // callers must keep it within 0 to 65535.
    const modbus_mapping_t* m = maps_.at(station);
    switch (t) {
    case Table::Coil: return m->tab_bits[address];
    case Table::Input: return m->tab_input_bits[address];
    case Table::Holding: return m->tab_registers[address];
    case Table::InputRegister: return m->tab_input_registers[address];
    }
    return 0;
}

// Bit tables store any non-zero value as 1; registers keep the low 16 bits, so 65537 would become
// 1.
void Stations::set(int station, Table t, int address, int value)
{
    modbus_mapping_t* m = maps_.at(station);
    switch (t) {
    case Table::Coil: m->tab_bits[address] = value ? 1 : 0; break;
    case Table::Input: m->tab_input_bits[address] = value ? 1 : 0; break;
    case Table::Holding: m->tab_registers[address] = static_cast<uint16_t>(value); break;
    case Table::InputRegister: m->tab_input_registers[address] = static_cast<uint16_t>(value); break;
    }
}

// Values are set line by line, so lines ahead of a bad one have already taken effect when this
// returns false. Addresses the file does not name keep what they held.
bool Stations::load(const std::string& path, std::string& error)
{
    std::string text;
    if (!readRegularFile(path, text, error)) return false;
    const std::vector<std::string> lines = linesOf(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const std::string where = path + ":" + std::to_string(i + 1) + ": ";
        if (hasControlByte(line)) {
            error = where + "a control character (a NUL or another byte below 32, not a tab)";
            return false;
        }
        std::istringstream fields(line);
        std::string station, table, address, value, extra;
        if (!(fields >> station) || station[0] == '#') continue;
        // A fifth field is an error, so a comment cannot follow a value on the same line.
        if (!(fields >> table >> address >> value) || (fields >> extra)) {
            error = where + "expected <station> <table> <address> <value>";
            return false;
        }
        long s, a, v;
        Table t;
        // parseInt must come first, since s has no value until it succeeds.
        if (!parseInt(station, s) || !serves(static_cast<int>(s))) {
            error = where;
            error += "station " + station + " is not one of --stations";
            return false;
        }
        if (!tableFromName(table.c_str(), t)) {
            error = where + "table must be coil, input, holding or inreg";
            return false;
        }
        if (!parseInt(address, a) || a < 0 || a >= kTableSize) {
            error = where + "address must be 0 to 65535, in decimal";
            return false;
        }
        const long max = (t == Table::Coil || t == Table::Input) ? 1 : 65535;
        if (!parseInt(value, v) || v < 0 || v > max) {
            error = where + "value must be 0 to " + std::to_string(max) + ", in decimal";
            return false;
        }
        set(static_cast<int>(s), t, static_cast<int>(a), static_cast<int>(v));
    }
    return true;
}

// The temporary file sits beside the target, so rename stays within one directory and replaces the
// old file in one step. On failure the temporary file is removed.
bool Stations::save(const std::string& path, std::string& error) const
{
    const std::string temp = path + ".tmp";
    FILE* out = std::fopen(temp.c_str(), "w");
    if (!out) {
        error = temp + ": " + std::strerror(errno);
        return false;
    }
    for (const auto& entry : maps_)
        for (Table t : kTables)
            for (int a = 0; a < kTableSize; ++a) {
                const int v = get(entry.first, t, a);
                if (v) std::fprintf(out, "%d %s %d %d\n", entry.first, tableName(t), a, v);
            }
    // Flushing first brings errors of still buffered output to light before the rename can happen.
    const bool written = std::fflush(out) == 0 && !std::ferror(out);
    // fclose stands first in the chain so that the stream is closed whether or not the writing
    // worked.
    if (std::fclose(out) != 0 || !written || std::rename(temp.c_str(), path.c_str()) != 0) {
        error = path + ": " + std::strerror(errno);
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace sim
