// The host's command line.
#include "options.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

// The check is an EXPECT because gtest's ASSERT macros return without a value and do not compile
// in a function that returns one. After a failed parse the caller therefore still gets o and goes
// on with whatever it holds, so the first failure reported is the one to read.
options::Options parsed(const QStringList& args)
{
    options::Options o;
    QString error;
    EXPECT_TRUE(options::parse(args, &o, &error)) << error.toStdString();
    return o;
}

// Gives the first tag alone, which is enough for command lines with a single station; a list such
// as -a 1,2 makes one tag per station and needs pollOf. An empty result yields a default Tag, so a
// failure shows up in the caller's checks instead of as an index past the end.
tags::Tag commandLineTagOf(const options::Options& o)
{
    std::vector<tags::Tag> tags;
    QString error;
    EXPECT_TRUE(options::commandLineTags(o, &tags, &error)) << error.toStdString();
    return tags.empty() ? tags::Tag() : tags[0];
}

// The command line's tags and whether their reads reach the wire; false
// with the message of the first that does not.
bool pollOf(const QStringList& args, std::vector<tags::Tag>* out, QString* error)
{
    options::Options o;
    // The short circuit matters: tags are built only from options that parsed, and error keeps the
    // message of the step that failed.
    if (!options::parse(args, &o, error) || !options::commandLineTags(o, out, error)) return false;
    // Reach depends on the options as well as on the tag: -r 40001 is refused under the default
    // map but accepted with --device-map modbus. When a tag fails here, out still holds the tags
    // that were built.
    for (const tags::Tag& tag : *out)
        if (!options::commandLineReachable(o, tag, error)) return false;
    return true;
}

// Nothing but the device is given, so a changed default shows up here first. Other tests lean on
// these values: the timeout of 1000 ms is also the default drain, and area 4 is what --address 200
// reads without -t.
TEST(CommandLine, DefaultsFollowTheUsualPollers)
{
    const options::Options o = parsed({"/dev/ttyUSB0"});
    EXPECT_EQ(o.device, "/dev/ttyUSB0");
    EXPECT_EQ(o.slave, 1);
    EXPECT_EQ(o.line.baud, 19200);
    EXPECT_EQ(o.line.parity, 'E');
    EXPECT_EQ(o.line.dataBits, 8);
    EXPECT_EQ(o.line.stopBits, 1);
    EXPECT_EQ(o.area, 4);
    EXPECT_EQ(o.timeoutMs, 1000);
    EXPECT_EQ(o.pollMs, 1000);
    EXPECT_EQ(o.writeMode, options::WriteMode::Queued);
    EXPECT_FALSE(o.once);
    EXPECT_EQ(o.demoteAfter, 3);
    EXPECT_DOUBLE_EQ(o.demoteForS, 10);
}

// Both spellings of a value are covered, in the next argument and after "=". The first line also
// takes the lowest values allowed, 0 failures and 0.1 seconds; the next lower ones are refused in
// MistakesAreReported.
TEST(CommandLine, DemotionOptions)
{
    const options::Options off = parsed({"--demote-after", "0", "--demote-for", "0.1", "d"});
    EXPECT_EQ(off.demoteAfter, 0);
    EXPECT_DOUBLE_EQ(off.demoteForS, 0.1);
    const options::Options on = parsed({"--demote-after=30", "--demote-for=2.5", "d"});
    EXPECT_EQ(on.demoteAfter, 30);
    EXPECT_DOUBLE_EQ(on.demoteForS, 2.5);
}

TEST(CommandLine, PollerOptionsAndDriverSettings)
{
    // Two options here are easily confused: -1 takes no value and sets once, while --once takes a
    // label and adds to onceReads. The type follows the table in one argument, so 3:s16 sets both
    // area and type.
    const options::Options o = parsed({"-a",
                                       "3",
                                       "-b",
                                       "9600",
                                       "-p",
                                       "none",
                                       "-d",
                                       "7",
                                       "-s",
                                       "2",
                                       "-c",
                                       "4",
                                       "-t",
                                       "3:s16",
                                       "-r",
                                       "20",
                                       "-l",
                                       "250",
                                       "-1",
                                       "-o",
                                       "0.25",
                                       "--remote",
                                       "--multi-station",
                                       "--block-size",
                                       "16",
                                       "--retry",
                                       "0",
                                       "--write-mode",
                                       "direct",
                                       "--trace",
                                       "--duration=5",
                                       "--library",
                                       "/x/libMorvatic.so.1",
                                       "--values",
                                       "v.txt",
                                       "--write",
                                       "a=1,2",
                                       "--once",
                                       "b",
                                       "/dev/pts/4"});
    EXPECT_EQ(o.slave, 3);
    EXPECT_TRUE(o.slaveGiven);
    EXPECT_EQ(o.line.baud, 9600);
    EXPECT_EQ(o.line.parity, 'N');
    EXPECT_EQ(o.line.dataBits, 7);
    EXPECT_EQ(o.line.stopBits, 2);
    EXPECT_EQ(o.count, 4);
    EXPECT_EQ(o.area, 3);
    EXPECT_EQ(o.type, tags::DisplayType::S16);
    // The reference is stored as typed, counted from 1. The shift to an address counted from 0
    // shows only in the tag that commandLineTags builds.
    EXPECT_EQ(o.reference, 20);
    EXPECT_EQ(o.pollMs, 250);
    EXPECT_TRUE(o.once);
    // The option takes seconds and the field holds milliseconds: 0.25 becomes 250.
    EXPECT_EQ(o.timeoutMs, 250);
    EXPECT_TRUE(o.remote);
    EXPECT_TRUE(o.multiStation);
    EXPECT_EQ(o.blockSize, 16);
    EXPECT_EQ(o.retry, 0);
    EXPECT_EQ(o.writeMode, options::WriteMode::Direct);
    EXPECT_TRUE(o.trace);
    EXPECT_EQ(o.durationS, 5.0);
    EXPECT_EQ(o.library, "/x/libMorvatic.so.1");
    EXPECT_EQ(o.valuesFile, "v.txt");
    // The text of a write is kept whole at this stage; the comma does not split it into two
    // entries.
    EXPECT_EQ(o.writes, QStringList{"a=1,2"});
    EXPECT_EQ(o.onceReads, QStringList{"b"});
    EXPECT_EQ(o.device, "/dev/pts/4");
}

TEST(CommandLine, SoakOptions)
{
    // --soak-reads is a switch between options that take a value, so the --soak-settle after it
    // must not be swallowed as its argument. The write rate, the reads and the accounting file are
    // refused without --soak-exchanges, which is why they are tested together.
    const options::Options o = parsed({"--soak-exchanges", "50000", "--soak-writes", "40", "--soak-reads",
                                       "--soak-settle", "30", "--accounting", "acc.txt", "/dev/pts/2"});
    EXPECT_EQ(o.soakExchanges, 50000);
    EXPECT_EQ(o.soakWritesPerS, 40);
    EXPECT_TRUE(o.soakReads);
    EXPECT_EQ(o.soakSettleS, 30.0);
    EXPECT_EQ(o.accountingFile, "acc.txt");
    EXPECT_EQ(parsed({"/dev/pts/2"}).soakExchanges, 0) << "no soak by default";
}

// The default can be settled only once the whole command line is known, since -o may come after or
// before --drain-ms: the third line gives the drain first and still gets 40, not 2000. An explicit
// 0 has to stay apart from "not given", or the last line would get 1000.
TEST(CommandLine, DrainAfterNoReplyLastsTheResponseTimeoutUnlessGiven)
{
    EXPECT_EQ(parsed({"d"}).drainMs, 1000);
    EXPECT_EQ(parsed({"-o", "0.25", "d"}).drainMs, 250);
    EXPECT_EQ(parsed({"--drain-ms", "40", "-o", "2", "d"}).drainMs, 40);
    EXPECT_EQ(parsed({"--drain-ms=0", "d"}).drainMs, 0) << "0 turns it off";
}

TEST(CommandLine, OptionsMayFollowTheDeviceAndDashesEndThem)
{
    // The same text means two things here: the -1 before "--" is the option, the one after it a
    // value to write.
    const options::Options o = parsed({"-t", "4:s16", "/dev/pts/1", "-r", "101", "-1", "--", "-1", "5", "-32768"});
    EXPECT_TRUE(o.once);
    EXPECT_EQ(o.writeValues, (QStringList{"-1", "5", "-32768"}));
    const tags::Tag tag = commandLineTagOf(o);
    // Without -c the number of values sets the count, three here. Reference 101 becomes address
    // 100.
    EXPECT_EQ(tag.count, 3);
    EXPECT_EQ(tag.address, 100);
    // A negative number that names no option is a value without "--".
    const options::Options n = parsed({"/dev/pts/1", "-5", "7", "-c", "2"});
    EXPECT_EQ(n.writeValues, (QStringList{"-5", "7"}));
    EXPECT_EQ(n.count, 2);
    EXPECT_EQ(parsed({"-t4:float", "-r20", "d"}).type, tags::DisplayType::Float) << "values glued as mbpoll's";
}

TEST(CommandLine, BitAreaDefaultsToItsFirstBit)
{
    const options::Options o = parsed({"-t", "coil", "-c", "8", "/dev/pts/1"});
    const tags::Tag tag = commandLineTagOf(o);
    EXPECT_EQ(tag.type, tags::DisplayType::Bit);
    // The address text is byte and bit counted from 0, the reference counts from 1, so 0.0 and 1
    // name the same bit. Each of the eight coils is one unit.
    EXPECT_EQ(tag.addressText, "0.0");
    EXPECT_EQ(tag.units(), 8);
    EXPECT_EQ(tag.reference, 1);
}

TEST(CommandLine, LogModeDefaultsToStatesAndFramesTraces)
{
    // The parses below share one Options object. A check added after the frames line would see
    // trace still set unless parse clears it, so keep checks for false ahead of it or use a new
    // object.
    options::Options o;
    QString error;
    ASSERT_TRUE(options::parse({"--plain", "d"}, &o, &error)) << qPrintable(error);
    EXPECT_EQ(o.log, options::LogMode::States);
    ASSERT_TRUE(options::parse({"--log", "changes", "--log", "states", "d"}, &o, &error));
    EXPECT_EQ(o.log, options::LogMode::States) << "the last one given counts";
    ASSERT_TRUE(options::parse({"--log", "changes", "d"}, &o, &error));
    EXPECT_EQ(o.log, options::LogMode::Changes);
    EXPECT_FALSE(o.trace);
    ASSERT_TRUE(options::parse({"--log=frames", "d"}, &o, &error));
    EXPECT_EQ(o.log, options::LogMode::Frames);
    EXPECT_TRUE(o.trace) << "frames prints every frame, as --trace";
    // The interval rewrites any live file, not only --stats.
    for (const char* file : {"--values", "--metrics", "--record"})
        EXPECT_TRUE(options::parse({file, "f", "--stats-interval", "5", "d"}, &o, &error)) << file << qPrintable(error);
}

TEST(CommandLine, MistakesAreReported)
{
    struct Case {
        QStringList args;
        // A piece of the expected message. It shows that the command line was refused for the
        // intended reason and not for another mistake in the same row.
        const char* message;
    };
    // Most rows name a device, d or plc, so that a missing one is not what gets reported. Ranges
    // are tried just outside their ends: slave 0 and 248 around 1..247, block size 0 and 124
    // around 1..123. The nan row matters because NaN compares false with both limits, so a test
    // for "too small or too large" alone would let it through. Under -m tcp the option -p is a
    // port, hence the row whose message points to -P for the parity.
    const Case cases[] = {
        {{}, "no serial device"},
        {{"-a", "0", "d"}, "-a needs"},
        {{"-a", "248", "d"}, "-a needs"},
        {{"-p", "mark", "d"}, "-p needs"},
        {{"-d", "9", "d"}, "-d needs"},
        {{"-s", "3", "d"}, "-s needs"},
        {{"-t", "9", "d"}, "-t needs a table 0 (coils)"},
        {{"-t", "2", "d"}, "-t needs"},
        {{"-t", "5", "d"}, "-t needs"},
        {{"-t", "4:int64", "d"}, "-t needs"},
        {{"-t", "4:u16-xy", "d"}, "-t needs"},
        {{"-o", "0", "d"}, "-o needs"},
        {{"-o", "1000", "d"}, "0.001..600 seconds"},
        {{"-c", "100000", "d"}, "a count of 1..65536"},
        {{"-b", "12345", "d"}, "a standard baud rate: 50, 75,"},
        {{"-b", "fast", "d"}, "-b needs"},
        {{"-m", "ascii", "d"}, "-m needs rtu or tcp"},
        {{"-m", "tcp", "-p", "0", "plc"}, "-p needs a port 1..65535 under -m tcp"},
        {{"-m", "tcp", "-p", "even", "plc"}, "(parity is -P)"},
        {{"-m", "tcp", "-p", "1502", "plc:1503"}, "the port is given twice"},
        {{"-m", "tcp", "[::1"}, "is not HOST, HOST:PORT or [IPv6]:PORT"},
        {{"-m", "tcp", "plc:"}, "is not HOST"},
        {{"-m", "tcp", "plc:70000"}, "is not HOST"},
        {{"-m", "tcp", "--remote", "plc"}, "leave out --remote"},
        {{"--tcp-per-cycle", "d"}, "--tcp-per-cycle needs -m tcp"},
        {{"-P", "space", "d"}, "-P needs none, even or odd"},
        {{"--word-order", "middle", "d"}, "--word-order needs high or low"},
        {{"--duration", "-1", "d"}, "0: until Ctrl-C"},
        {{"--version=2"}, "takes no value"},
        {{"--block-size", "124", "d"}, "1..123"},
        {{"--block-size", "0", "d"}, "1..123"},
        {{"--write-mode", "later", "d"}, "direct or queued"},
        {{"--write", "nolabel", "d"}, "LABEL=VALUE"},
        {{"--frobnicate", "d"}, "unknown option --frobnicate"},
        {{"--trace=1", "d"}, "takes no value"},
        {{"--tags", "t.csv", "d", "5"}, "-r, which is missing"},
        {{"-b"}, "-b needs"},
        {{"--soak-exchanges", "0", "d"}, "--soak-exchanges needs"},
        {{"--soak-exchanges", "many", "d"}, "--soak-exchanges needs"},
        {{"--soak-writes", "0", "--soak-exchanges", "10", "d"}, "1..10000"},
        {{"--soak-writes", "5", "d"}, "need --soak-exchanges"},
        {{"--soak-reads", "d"}, "need --soak-exchanges"},
        {{"--accounting", "a.txt", "d"}, "need --soak-exchanges"},
        {{"--soak-exchanges", "10", "--soak-writes", "5", "--write-mode", "direct", "d"}, "--write-mode queued"},
        {{"--soak-exchanges", "10", "-1", "d"}, "does not go with"},
        {{"--soak-reads=1", "--soak-exchanges", "10", "d"}, "takes no value"},
        {{"--drain-ms", "-1", "d"}, "--drain-ms needs"},
        {{"--drain-ms", "soon", "d"}, "--drain-ms needs"},
        {{"--demote-after", "-1", "d"}, "--demote-after needs a number of failures, 0..1000"},
        {{"--demote-after", "1001", "d"}, "--demote-after needs"},
        {{"--demote-for", "0", "d"}, "--demote-for needs seconds, 0.1..3600"},
        {{"--demote-for", "0.05", "d"}, "--demote-for needs"},
        {{"--log", "loud", "d"}, "--log needs states, changes or frames"},
        {{"--metrics", "", "d"}, "--metrics needs a file"},
        {{"--record", "", "d"}, "--record needs a file"},
        {{"--demote-for", "3601", "d"}, "--demote-for needs"},
        {{"--demote-for", "nan", "d"}, "--demote-for needs"},
        {{"--mqtt", "http://broker", "d"}, "--mqtt needs mqtt://HOST[:PORT]"},
        {{"--mqtt", "mqtt://broker:0", "d"}, "--mqtt needs"},
        {{"--mqtt", "mqtt://broker:65536", "d"}, "--mqtt needs"},
        {{"--mqtt", "mqtt://", "d"}, "--mqtt needs"},
        {{"--mqtt", "mqtt://[::1", "d"}, "--mqtt needs"},
        {{"--mqtt", "mqtt://a:b:1883", "d"}, "--mqtt needs"},
        {{"--mqtt", "mqtts://broker", "d"}, "mqtts:// needs --mqtt-ca"},
        {{"--mqtt", "mqtt://broker", "--mqtt-ca", "ca.crt", "d"}, "for mqtts:// only"},
        {{"--mqtt", "mqtts://broker", "--mqtt-ca", "ca.crt", "--mqtt-cert", "c.crt", "d"}, "go together"},
        {{"--mqtt", "mqtt://broker", "--mqtt-user", "u", "d"}, "--mqtt-user and --mqtt-password-file"},
        {{"--mqtt", "mqtt://broker", "--mqtt-password-file", "pw", "d"}, "--mqtt-user and --mqtt-password-file"},
        {{"--mqtt", "mqtt://broker", "--mqtt-password", "secret", "d"}, "unknown option --mqtt-password"},
        {{"--mqtt-writable", "setpoint", "d"}, "need --mqtt URL"},
        {{"--mqtt-prefix", "plant", "d"}, "need --mqtt URL"},
        {{"--mqtt", "mqtt://broker", "--mqtt-writable", "a,,b", "d"}, "--mqtt-writable needs"},
        {{"--mqtt", "mqtt://broker", "--mqtt-prefix", "plant/#", "d"}, "--mqtt-prefix plant/#"},
        {{"--mqtt", "mqtt://broker", "--mqtt-prefix", "plant/", "d"}, "--mqtt-prefix plant/"},
        {{"--mqtt", "mqtt://broker", "--mqtt-refresh", "0", "d"}, "--mqtt-refresh needs"},
        {{"--mqtt", "mqtt://broker", "--mqtt-discovery", "openhab", "d"}, "--mqtt-discovery needs homeassistant"},
    };
    for (const Case& c : cases) {
        options::Options o;
        QString error;
        EXPECT_FALSE(options::parse(c.args, &o, &error)) << c.args.join(" ").toStdString();
        EXPECT_TRUE(error.contains(c.message)) << c.args.join(" ").toStdString() << " -> " << error.toStdString();
    }
}

TEST(CommandLine, HelpAndVersionNeedNoDeviceAndHelpNamesEveryOption)
{
    // An empty command line is refused for want of a device, so help and version have to be let
    // through ahead of that check.
    EXPECT_TRUE(parsed({"--help"}).help);
    EXPECT_TRUE(parsed({"--version"}).version);
    const QString help = options::helpText("morvatic-host");
    const QStringList names = options::optionNames();
    // Keeps the loop below from passing without having looked at anything if the list came back
    // empty.
    EXPECT_GT(names.size(), 40);
    // The name has to end at a space, "|", "=", comma or newline, so --mqtt-ca in the help does
    // not count as a mention of --mqtt. The text before it is limited in the same way, which keeps
    // a mention in running prose from counting. A new option passes once the help lists it in one
    // of these forms.
    for (const QString& option : names) {
        // As the help shows it: "-p|-P" or "-a N" or "--plain" at a line's start or after ", ".
        const QRegularExpression shown(
            QStringLiteral("(^|\\n  |, |\\|)%1[ |=,\\n]").arg(QRegularExpression::escape(option)));
        EXPECT_TRUE(help.contains(shown)) << option.toStdString();
    }
    EXPECT_TRUE(help.contains("a manual's 40001 is -t 4 -r 1"));
}

TEST(CommandLine, MbpollHabits)
{
    const options::Options o = parsed({"-m", "rtu", "-P", "none", "-b", "115200", "--word-order", "high", "d"});
    EXPECT_EQ(o.line.parity, 'N');
    EXPECT_EQ(o.line.baud, 115200);
    EXPECT_EQ(o.wordOrder, tags::WordOrder::HighFirst);
    EXPECT_EQ(parsed({"d"}).wordOrder, tags::WordOrder::LowFirst) << "mbpoll's default";
    EXPECT_EQ(parsed({"-B", "d"}).wordOrder, tags::WordOrder::HighFirst);
    // The -lo suffix gives the same order as the default, so this line shows that the suffix is
    // understood, not that it overrides anything; the -B line with u64-badc shows that.
    const options::Options t = parsed({"-t", "4:float-lo", "d"});
    EXPECT_EQ(t.type, tags::DisplayType::Float);
    EXPECT_EQ(commandLineTagOf(t).byteOrder, tags::ByteOrder::Cdab);
    // A byte order after the type wins over -B; without one, -B decides.
    EXPECT_EQ(commandLineTagOf(parsed({"-B", "-t", "4:u64-badc", "d"})).byteOrder, tags::ByteOrder::Badc);
    // High word first is Abcd and low word first is Cdab, so the same type changes its order with
    // -B alone.
    EXPECT_EQ(commandLineTagOf(parsed({"-B", "-t", "4:u64", "d"})).byteOrder, tags::ByteOrder::Abcd);
    EXPECT_EQ(commandLineTagOf(parsed({"-t", "4:u64", "d"})).byteOrder, tags::ByteOrder::Cdab);
    // For numbers -c counts values: two u64 of four registers each make 8 units. A string differs,
    // as the next line shows.
    EXPECT_EQ(commandLineTagOf(parsed({"-t", "4:u64", "-c", "2", "d"})).units(), 8);
    EXPECT_EQ(commandLineTagOf(parsed({"-t", "4:string", "-c", "5", "d"})).units(), 5) << "-c counts registers";
}

// mbpoll's -m tcp: the device as HOST:PORT (the port from the device, -p or
// 502), -p the port and -P the parity, the modbus map and no drain unless given.
TEST(CommandLine, ModbusTcpDevices)
{
    // The stored device carries its port in every row, and an IPv6 address keeps its brackets so
    // that the port stays separable. Giving the port both in the device and with -p is accepted
    // when the two agree, as in the third row; 1502 against plc:1503 is refused in
    // MistakesAreReported. The last row shows that an explicit map and drain win over what -m tcp
    // would choose.
    struct Case {
        QStringList args;
        const char* device;
        devicemap::Map map;
        int drainMs;
    } cases[] = {
        {{"-m", "tcp", "10.0.0.5"}, "10.0.0.5:502", devicemap::Map::Modbus, 0},
        {{"-m", "tcp", "-p", "1502", "plc.local"}, "plc.local:1502", devicemap::Map::Modbus, 0},
        {{"plc.local:1502", "-m", "tcp", "-p", "1502"}, "plc.local:1502", devicemap::Map::Modbus, 0},
        {{"-m", "tcp", "[fd00::5]:1502"}, "[fd00::5]:1502", devicemap::Map::Modbus, 0},
        {{"-m", "tcp", "[fd00::5]"}, "[fd00::5]:502", devicemap::Map::Modbus, 0},
        {{"-m", "tcp", "--device-map", "plc", "--drain-ms", "50", "h:7"}, "h:7", devicemap::Map::Plc, 50},
    };
    for (const Case& c : cases) {
        const options::Options o = parsed(c.args);
        EXPECT_TRUE(o.modbusTcp);
        EXPECT_EQ(o.device, c.device) << c.args.join(" ").toStdString();
        EXPECT_EQ(o.deviceMap, c.map) << c.args.join(" ").toStdString();
        EXPECT_EQ(o.drainMs, c.drainMs) << c.args.join(" ").toStdString();
    }
    // What -p means depends on -m, so both modes need a check: odd is a parity here and would be
    // refused as a port under tcp.
    const options::Options rtu = parsed({"-m", "rtu", "-p", "odd", "/dev/ttyUSB0"});
    EXPECT_FALSE(rtu.modbusTcp);
    EXPECT_EQ(rtu.line.parity, 'O') << "-p is the parity under -m rtu";
    EXPECT_EQ(parsed({"-m", "tcp", "-P", "none", "h"}).line.parity, 'N');
}

// mbpoll's command lines and the bits or words they reach: the driver's
// area, unit and count, and the start address each map puts on the wire.
TEST(Numbering, MbpollCommandLinesReachTheRegistersTheyName)
{
    struct Case {
        QStringList args;
        // The area is the driver's number, not the digit after -t: table 0 is area 1 and table 1
        // is area 0, while 3 and 4 stay the same.
        int area, unit, units;
        // A plcWire of -1 skips that check, for a register the plc map cannot reach.
        int plcWire, modbusWire;  // the first unit's read address on the wire
    };
    // Take 4:float with -r 11 -c 2: the reference gives unit 10, two floats of two registers make
    // 4 units, and the plc map adds its base 40001 to reach 40011. --address counts bytes instead:
    // 200 is register 100, and 2.1 is bit 2 * 8 + 1 = 17. The areas input-coil and inreg-holding
    // start at an offset even under the modbus map, 64 and 16, so unit 2 of the latter is read at
    // 18.
    const Case cases[] = {
        {{"-t", "4", "-r", "1", "-c", "10", "-1", "d"}, 4, 0, 10, 40001, 0},
        {{"-t", "4", "-0", "-r", "0", "d"}, 4, 0, 1, 40001, 0},
        {{"-t", "4", "-r", "25535", "d"}, 4, 25534, 1, 65535, 25534},
        {{"-t", "3", "-r", "2", "-c", "3", "d"}, 3, 1, 3, 30002, 1},
        {{"-t", "0", "-r", "1", "-c", "8", "d"}, 1, 0, 8, 1, 0},
        {{"-t", "1", "-r", "9", "d"}, 0, 8, 1, 10009, 8},
        {{"-t", "coil", "-r", "17", "d"}, 1, 16, 1, 17, 16},
        {{"-t", "input-coil", "-r", "1", "d"}, 2, 0, 1, 10065, 64},
        {{"-t", "inreg-holding:hex", "-r", "3", "d"}, 5, 2, 1, 30019, 18},
        {{"-t", "4:float", "-r", "11", "-c", "2", "d"}, 4, 10, 4, 40011, 10},
        {{"-t", "4:int", "d"}, 4, 0, 2, 40001, 0},
        {{"--address", "200", "d"}, 4, 100, 1, 40101, 100},
        {{"-t", "0", "--address", "2.1", "d"}, 1, 17, 1, 18, 17},
        {{"d", "-t", "3", "-r", "5"}, 3, 4, 1, 30005, 4},
        {{"-t", "4", "-r", "40001", "--device-map", "modbus", "d"}, 4, 40000, 1, -1, 40000},
    };
    for (const Case& c : cases) {
        const std::string line = c.args.join(" ").toStdString();
        const options::Options o = parsed(c.args);
        const tags::Tag tag = commandLineTagOf(o);
        EXPECT_EQ(tag.area, c.area) << line;
        EXPECT_EQ(tag.address, c.unit) << line;
        EXPECT_EQ(tag.units(), c.units) << line;
        if (c.plcWire >= 0) {
            // Base plus unit has to stay within 16 bits. For holding registers 40001 + 25534 =
            // 65535 is the last address, which is why -r 25535 is the highest reference under this
            // map.
            EXPECT_EQ(tags::readBase(tag.area, devicemap::Map::Plc) + tag.address, c.plcWire) << line;
        }
        EXPECT_EQ(tags::readBase(tag.area, devicemap::Map::Modbus) + tag.address, c.modbusWire) << line;
    }
}

// Numbers that do not fit are refused with the limit, never taken as 0 or
// as another register; every one is a command line error (exit 2).
TEST(Numbering, HostileNumbersAreRefusedWithTheLimit)
{
    struct Case {
        QStringList args;
        const char* message;
    };
    // Several numbers are chosen to look harmless after an overflow: 18446744073709551616 is 2^64
    // and wraps to 0 in 64 bits, 4294967297 is 2^32 + 1 and wraps to 1 in 32 bits, and
    // 2305843009213693952 is 2^61, which wraps to 0 once multiplied by 8 bits per byte. The limits
    // therefore have to be checked before any narrowing or multiplication. Others test the reach
    // of a whole block: -r 25535 fits alone, but with -c 2 its second register would need address
    // 65536.
    const Case cases[] = {
        {{"-r", "99999999999999999999", "d"}, "-r needs a reference 1..65536"},
        {{"-r", "18446744073709551616", "d"}, "-r needs a reference 1..65536"},
        {{"-r", "65537", "d"}, "-r needs a reference 1..65536"},
        {{"-r", "-1", "d"}, "-r needs"},
        {{"-r", "1.0", "d"}, "-r needs"},
        {{"-r", "0x10", "d"}, "-r needs"},
        {{"-r", "", "d"}, "-r needs"},
        {{"-r", "0", "d"}, "-r 0: references start at 1"},
        {{"-0", "-r", "65536", "d"}, "with -0 references run 0..65535"},
        {{"-t", "4", "-r", "30000", "-1", "d"}, "holding reaches register 25535 (under --device-map plc"},
        {{"-t", "4", "-r", "40001", "d"}, "a manual's 40001 is -r 1"},
        {{"-t", "4", "-r", "400001", "d"}, "-r needs a reference 1..65536"},
        {{"-t", "4", "-0", "-r", "40000", "d"}, "holding reaches register 25534"},
        {{"-t", "4", "-r", "25535", "-c", "2", "d"}, "so 2 registers start at 25534 at most"},
        {{"-t", "0", "-r", "65536", "d"}, "coil reaches bit"},
        {{"-t", "4", "-r", "65536", "-c", "2", "--device-map", "modbus", "d"},
         "-r 65536 -c 2: holding has registers 1..65536"},
        {{"--address", "99999999999999999999", "d"}, "beyond word 65535"},
        {{"--address", "40001", "d"}, "is odd"},
        {{"-t", "0", "--address", "99999999999999999999.0", "d"}, "beyond bit 65535"},
        {{"-t", "0", "--address", "0.99999999999999999999", "d"}, "is not 0..7"},
        {{"-t", "0", "--address", "2305843009213693952.0", "d"}, "beyond bit 65535"},
        {{"-r", "1", "--address", "0", "d"}, "give one"},
        {{"-c", "99999999999999999999", "d"}, "-c needs a count of 1..65536"},
        {{"-c", "0", "d"}, "-c needs"},
        {{"-a", "99999999999999999999", "d"}, "-a needs a slave address 1..247"},
        {{"-a", "1,1", "d"}, "each once"},
        {{"-a", "5:3", "d"}, "-a needs"},
        {{"-a", "1,", "d"}, "-a needs"},
        {{"-a", "1,2", "d", "5"}, "written to one station"},
        {{"-l", "99999999999999999999", "d"}, "-l needs a poll interval of 0..3600000 ms"},
        {{"-b", "99999999999999999999", "d"}, "-b needs"},
        {{"--retry", "4294967297", "d"}, "--retry needs a retry limit of 0..100"},
        {{"--soak-exchanges", "99999999999999999999", "d"}, "--soak-exchanges needs"},
        {{"--device-map", "standard", "d"}, "--device-map needs plc or modbus"},
        {{"--device-map", "modbus", "--remote", "d"}, "remote frames carry none"},
        {{"--tags", "t.csv", "-t", "3", "d"}, "with a tag file, name the register in the file"},
        {{"--tags", "t.csv", "-r", "3", "d"}, "choose what to poll without --tags"},
        {{"--tags", "t.csv", "-c", "3", "d"}, "choose what to poll without --tags"},
        {{"d", "-x"}, "unknown option -x"},
    };
    for (const Case& c : cases) {
        std::vector<tags::Tag> tags;
        QString error;
        // The whole chain runs because a row may fail while parsing, while building the tags or in
        // the reach check; the table does not say which. Moving a check from one step to another
        // keeps this test passing as long as the message stays.
        EXPECT_FALSE(pollOf(c.args, &tags, &error)) << c.args.join(" ").toStdString();
        EXPECT_TRUE(error.contains(c.message)) << c.args.join(" ").toStdString() << " -> " << error.toStdString();
    }
}

TEST(Numbering, AnAddressListPollsEachStation)
{
    std::vector<tags::Tag> tags;
    QString error;
    // A list mixes single stations and ranges, and a range includes both ends: 36:38 adds 36, 37
    // and 38, which makes five tags with the first two. The order given is the order of the tags.
    ASSERT_TRUE(pollOf({"-a", "32,33,36:38", "-t", "3", "-r", "4", "d"}, &tags, &error)) << error.toStdString();
    // The loop below indexes stations by the number of tags, so a sixth tag would read past that
    // array; the test has to stop here on any other size.
    ASSERT_EQ(tags.size(), 5u);
    const int stations[] = {32, 33, 36, 37, 38};
    for (size_t i = 0; i < tags.size(); ++i) {
        EXPECT_EQ(tags[i].station, stations[i]);
        EXPECT_EQ(tags[i].address, 3);
    }
    // The label shows the reference as typed, 4, although the address is 3. The station after "@"
    // keeps the labels of the five tags distinct.
    EXPECT_EQ(tags[4].label, "inreg:4@38");
    EXPECT_TRUE(parsed({"-a", "1,2", "d"}).multiStation) << "values are kept per station";
}

}  // namespace
