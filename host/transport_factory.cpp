/*
 * Chooses the transport class from the configuration and hands over the settings it needs, with a
 * serial port as the fallback.
 */
#include "transport_factory.h"

#include "modbus_tcp_transport.h"
#include "serial_port_transport.h"
#include "tcp_transport.h"

std::unique_ptr<Transport> transportFor(const LineConfig& config)
{
    if (config.modbusTcp) {
        ModbusTcpTransport::Config tcp;
        tcp.device = config.device;
        tcp.rs485 = config.rs485;
        tcp.connectTimeout = config.connectTimeout;
        return std::make_unique<ModbusTcpTransport>(tcp);
    }
    if (!isTcpDevice(config.device)) return std::make_unique<SerialPortTransport>(config);
    TcpTransport::Config tcp;
    tcp.device = config.device;
    tcp.line = config.line;
    tcp.rs485 = config.rs485;
    tcp.connectTimeout = config.connectTimeout;
    return std::make_unique<TcpTransport>(tcp);
}
