// The transport a device names: a Modbus TCP device's connection under
// modbusTcp, "tcp://HOST:PORT" a TCP connection to a serial device server,
// anything else a serial port.
#ifndef MORVATIC_HOST_TRANSPORT_FACTORY_H
#define MORVATIC_HOST_TRANSPORT_FACTORY_H

#include "transport.h"

#include <memory>

std::unique_ptr<Transport> transportFor(const LineConfig& config);

#endif
