// The host's command line.
#include "options.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

options::Options parsed(const QStringList& args)
{
    options::Options o;
    QString error;
    EXPECT_TRUE(options::parse(args, &o, &error)) << error.toStdString();
    return o;
}

tags::Tag commandLineTagOf(const options::Options& o)
{
    tags::Tag tag;
    QString error;
    EXPECT_TRUE(options::commandLineTag(o, &tag, &error)) << error.toStdString();
    return tag;
}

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
    const options::Options o = parsed({"-a", "3", "-b", "9600", "-p", "none", "-d", "7", "-s", "2", "-c", "4", "-t",
                                       "3:s16", "-r", "20", "-l", "250", "-1", "-o", "0.25", "--remote",
                                       "--multi-station", "--block-size", "16", "--retry", "0", "--write-mode",
                                       "direct", "--tags", "t.csv", "--trace", "--duration=5", "--library",
                                       "/x/libMorvatic.so.1", "--values", "v.txt", "--write", "a=1,2", "--once", "b",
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
    EXPECT_EQ(o.reference, "20");
    EXPECT_EQ(o.pollMs, 250);
    EXPECT_TRUE(o.once);
    EXPECT_EQ(o.timeoutMs, 250);
    EXPECT_TRUE(o.remote);
    EXPECT_TRUE(o.multiStation);
    EXPECT_EQ(o.blockSize, 16);
    EXPECT_EQ(o.retry, 0);
    EXPECT_EQ(o.writeMode, options::WriteMode::Direct);
    EXPECT_EQ(o.tagsFile, "t.csv");
    EXPECT_TRUE(o.trace);
    EXPECT_EQ(o.durationS, 5.0);
    EXPECT_EQ(o.library, "/x/libMorvatic.so.1");
    EXPECT_EQ(o.valuesFile, "v.txt");
    EXPECT_EQ(o.writes, QStringList{"a=1,2"});
    EXPECT_EQ(o.onceReads, QStringList{"b"});
    EXPECT_EQ(o.device, "/dev/pts/4");
}

TEST(CommandLine, SoakOptions)
{
    const options::Options o = parsed({"--soak-exchanges", "50000", "--soak-writes", "40", "--soak-reads",
                                       "--soak-settle", "30", "--accounting", "acc.txt", "/dev/pts/2"});
    EXPECT_EQ(o.soakExchanges, 50000);
    EXPECT_EQ(o.soakWritesPerS, 40);
    EXPECT_TRUE(o.soakReads);
    EXPECT_EQ(o.soakSettleS, 30.0);
    EXPECT_EQ(o.accountingFile, "acc.txt");
    EXPECT_EQ(parsed({"/dev/pts/2"}).soakExchanges, 0) << "no soak by default";
}

TEST(CommandLine, DrainAfterNoReplyLastsTheResponseTimeoutUnlessGiven)
{
    EXPECT_EQ(parsed({"d"}).drainMs, 1000);
    EXPECT_EQ(parsed({"-o", "0.25", "d"}).drainMs, 250);
    EXPECT_EQ(parsed({"--drain-ms", "40", "-o", "2", "d"}).drainMs, 40);
    EXPECT_EQ(parsed({"--drain-ms=0", "d"}).drainMs, 0) << "0 turns it off";
}

TEST(CommandLine, EverythingAfterTheDeviceIsAValue)
{
    const options::Options o = parsed({"-t", "4:s16", "-r", "200", "/dev/pts/1", "-1", "5", "-32768"});
    EXPECT_FALSE(o.once);
    EXPECT_EQ(o.writeValues, (QStringList{"-1", "5", "-32768"}));
    const tags::Tag tag = commandLineTagOf(o);
    EXPECT_EQ(tag.count, 3);
    EXPECT_EQ(tag.address, 100);
}

TEST(CommandLine, BitAreaDefaultsToItsFirstBit)
{
    const options::Options o = parsed({"-t", "coil", "-c", "8", "/dev/pts/1"});
    const tags::Tag tag = commandLineTagOf(o);
    EXPECT_EQ(tag.type, tags::DisplayType::Bit);
    EXPECT_EQ(tag.addressText, "0.0");
    EXPECT_EQ(tag.units(), 8);
}

TEST(CommandLine, LogModeDefaultsToStatesAndFramesTraces)
{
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
    struct Case { QStringList args; const char* message; };
    const Case cases[] = {
        {{}, "no serial device"},
        {{"-a", "0", "d"}, "-a needs"},
        {{"-a", "248", "d"}, "-a needs"},
        {{"-p", "mark", "d"}, "-p needs"},
        {{"-d", "9", "d"}, "-d needs"},
        {{"-s", "3", "d"}, "-s needs"},
        {{"-t", "9", "d"}, "-t needs an area 0..5"},
        {{"-t", "4:int", "d"}, "-t needs"},
        {{"-t", "4:u16-lo", "d"}, "-t needs"},
        {{"-o", "0", "d"}, "-o needs"},
        {{"-o", "1000", "d"}, "0.001..600 seconds"},
        {{"-c", "100000", "d"}, "a count of 1..65536"},
        {{"-b", "12345", "d"}, "a standard baud rate: 50, 75,"},
        {{"-b", "fast", "d"}, "-b needs"},
        {{"-m", "tcp", "d"}, "-m needs rtu"},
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
    EXPECT_TRUE(parsed({"--help"}).help);
    EXPECT_TRUE(parsed({"--version"}).version);
    const QString help = options::helpText("morvatic-host");
    const QStringList names = options::optionNames();
    EXPECT_GT(names.size(), 40);
    for (const QString& option : names) {
        // As the help shows it: "-p|-P" or "-a N" or "--plain" at a line's start or after ", ".
        const QRegularExpression shown(QStringLiteral("(^|\\n  |, |\\|)%1[ |=,\\n]").arg(QRegularExpression::escape(option)));
        EXPECT_TRUE(help.contains(shown)) << option.toStdString();
    }
    EXPECT_TRUE(help.contains("40001 (0x9C41)")) << "the register area 4 word 0 goes out as";
}

TEST(CommandLine, MbpollHabits)
{
    const options::Options o = parsed({"-m", "rtu", "-P", "none", "-b", "115200", "--word-order", "low", "d"});
    EXPECT_EQ(o.line.parity, 'N');
    EXPECT_EQ(o.line.baud, 115200);
    EXPECT_EQ(o.wordOrder, tags::WordOrder::LowFirst);
    EXPECT_EQ(parsed({"d"}).wordOrder, tags::WordOrder::HighFirst);
    const options::Options t = parsed({"-t", "4:float-lo", "d"});
    EXPECT_EQ(t.type, tags::DisplayType::Float);
    EXPECT_EQ(t.wordOrder, tags::WordOrder::LowFirst);
    EXPECT_EQ(commandLineTagOf(t).wordOrder, tags::WordOrder::LowFirst);
}

}  // namespace
