#include "stations.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace sim {

namespace {
constexpr int kTableSize = 65536;
constexpr Table kTables[] = {Table::Coil, Table::Input, Table::Holding, Table::InputRegister};

bool parseInt(const std::string& text, long& out)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtol(text.c_str(), &end, 0);
    return errno == 0 && *end == '\0';
}
}  // namespace

Stations::Stations(const std::vector<int>& ids)
{
    for (int id : ids) {
        if (maps_.count(id))
            continue;
        modbus_mapping_t* m = modbus_mapping_new(kTableSize, kTableSize, kTableSize, kTableSize);
        if (!m)
            throw std::runtime_error(std::string("cannot allocate the tables: ") + modbus_strerror(errno));
        maps_[id] = m;
    }
}

Stations::~Stations()
{
    for (auto& entry : maps_)
        modbus_mapping_free(entry.second);
}

int Stations::get(int station, Table t, int address) const
{
    const modbus_mapping_t* m = maps_.at(station);
    switch (t) {
    case Table::Coil: return m->tab_bits[address];
    case Table::Input: return m->tab_input_bits[address];
    case Table::Holding: return m->tab_registers[address];
    case Table::InputRegister: return m->tab_input_registers[address];
    }
    return 0;
}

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

bool Stations::load(const std::string& path, std::string& error)
{
    std::ifstream in(path);
    if (!in) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        std::istringstream fields(line);
        std::string station, table, address, value, extra;
        if (!(fields >> station) || station[0] == '#')
            continue;
        const std::string where = path + ":" + std::to_string(number) + ": ";
        if (!(fields >> table >> address >> value) || (fields >> extra)) {
            error = where + "expected <station> <table> <address> <value>";
            return false;
        }
        long s, a, v;
        Table t;
        if (!parseInt(station, s) || !serves(static_cast<int>(s))) {
            error = where + "station " + station + " is not one of --stations";
            return false;
        }
        if (!tableFromName(table.c_str(), t)) {
            error = where + "table must be coil, input, holding or inreg";
            return false;
        }
        if (!parseInt(address, a) || a < 0 || a >= kTableSize) {
            error = where + "address must be 0 to 65535";
            return false;
        }
        const long max = (t == Table::Coil || t == Table::Input) ? 1 : 65535;
        if (!parseInt(value, v) || v < 0 || v > max) {
            error = where + "value must be 0 to " + std::to_string(max);
            return false;
        }
        set(static_cast<int>(s), t, static_cast<int>(a), static_cast<int>(v));
    }
    return true;
}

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
                if (v)
                    std::fprintf(out, "%d %s %d %d\n", entry.first, tableName(t), a, v);
            }
    const bool written = std::fflush(out) == 0 && !std::ferror(out);
    if (std::fclose(out) != 0 || !written || std::rename(temp.c_str(), path.c_str()) != 0) {
        error = path + ": " + std::strerror(errno);
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace sim
