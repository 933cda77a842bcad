// The stations on the line, each with its four Modbus tables over the whole
// 0..65535 address range, and the state file that saves and preloads them.
#pragma once

#include "frames.h"

#include <modbus.h>

#include <map>
#include <string>
#include <vector>

namespace sim {

class Stations {
public:
    explicit Stations(const std::vector<int>& ids);
    ~Stations();
    Stations(const Stations&) = delete;
    Stations& operator=(const Stations&) = delete;

    bool serves(int station) const { return maps_.count(station) != 0; }
    modbus_mapping_t* mapping(int station) const { return maps_.at(station); }
    const std::map<int, modbus_mapping_t*>& all() const { return maps_; }

    int get(int station, Table t, int address) const;
    void set(int station, Table t, int address, int value);

    // Lines `<station> <table> <address> <value>`; blank lines and lines starting
    // with '#' are skipped. False with a message naming the line on any error.
    bool load(const std::string& path, std::string& error);
    // Every non-zero value in that format, written to a new file that then
    // replaces `path`, so a reader never sees half a file.
    bool save(const std::string& path, std::string& error) const;

private:
    std::map<int, modbus_mapping_t*> maps_;
};

}  // namespace sim
